// Child processes for the tests: fork, set the run up, exec, and collect.
#include "tests/program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace program_run {
namespace {

// What the child does between fork and exec, in order. A step that fails
// is reported to the parent through a pipe that exec closes.
enum Step : int {
  kChangeDirectory,
  kStandardDescriptors,
  kFileSizeLimit,
  kAddressSpaceLimit,
  kCpuLimit,
  kCoreLimit,
  kSignals,
  kGroups,
  kGroup,
  kUser,
  kExec,
};

const char* StepName(int step) {
  // clang-format off
  static constexpr const char* kNames[] = {
      "chdir",        "standard descriptors",
      "RLIMIT_FSIZE", "RLIMIT_AS",
      "RLIMIT_CPU",   "RLIMIT_CORE",
      "signal dispositions",
      "setgroups",    "setgid",
      "setuid",       "exec"};
  // clang-format on
  return step >= 0 && step <= kExec ? kNames[step] : "unknown step";
}

struct StartFailure {
  int step;
  int errnum;
};

[[noreturn]] void FailStart(int report, Step step) {
  const StartFailure failure = {step, errno};
  // Nothing is left to do if the report itself fails: the parent then sees
  // exit status 127 without a reason.
  if (write(report, &failure, sizeof failure) < 0) _exit(127);
  _exit(127);
}

[[noreturn]] void SystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Moves a descriptor above the three standard ones (keeping close-on-exec),
// so that placing one standard descriptor in the child never overwrites
// another one it still needs. Only matters when the test runs with one of
// its own standard descriptors closed.
int AboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  if (moved < 0) SystemError("fcntl");
  return moved;
}

void Pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) SystemError("pipe2");
  ends[0] = AboveStandard(ends[0]);
  ends[1] = AboveStandard(ends[1]);
}

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Sets the limit and reads it back: an emulator may accept a limit that it
// does not set (ENOTSUP then).
bool Limit(int resource, rlim_t value) {
  if (value == RLIM_INFINITY) return true;
  const rlimit limit = {value, value};
  if (setrlimit(resource, &limit) != 0) return false;
  rlimit now = {};
  if (getrlimit(resource, &now) != 0) return false;
  if (now.rlim_cur != value || now.rlim_max != value) {
    errno = ENOTSUP;
    return false;
  }
  return true;
}

bool DefaultSignals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    // Fails only for SIGKILL, SIGSTOP and those the C library keeps.
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

struct ChildEnds {
  int input;   // /dev/null
  int output;  // write end of the standard output pipe
  int error;   // write end of the standard error pipe
  int report;  // write end of the start-failure pipe
};

// In the child: only async-signal-safe calls from fork to exec.
[[noreturn]] void StartChild(const char* program, char* const* argv,
                             char* const* envp, const char* dir,
                             const ChildEnds& ends, const RunSetup& setup) {
  const int report = ends.report;
  if (dir[0] != '\0' && chdir(dir) != 0) {
    FailStart(report, kChangeDirectory);
  }
  if (dup2(ends.input, 0) < 0 || dup2(ends.output, 1) < 0 ||
      dup2(ends.error, 2) < 0) {
    FailStart(report, kStandardDescriptors);
  }
  if (setup.stdin_closed) close(0);
  if (setup.stdout_closed) close(1);
  if (setup.stderr_closed) close(2);
  if (!Limit(RLIMIT_FSIZE, setup.file_size)) FailStart(report, kFileSizeLimit);
  if (!Limit(RLIMIT_AS, setup.address_space)) {
    FailStart(report, kAddressSpaceLimit);
  }
  if (!Limit(RLIMIT_CPU, setup.cpu_seconds)) FailStart(report, kCpuLimit);
  if (!Limit(RLIMIT_CORE, setup.core_size)) FailStart(report, kCoreLimit);
  if (!DefaultSignals()) FailStart(report, kSignals);
  if (setup.as_nobody) {
    if (setgroups(0, nullptr) != 0) FailStart(report, kGroups);
    if (setgid(kNogroup) != 0) FailStart(report, kGroup);
    if (setuid(kNobody) != 0) FailStart(report, kUser);
  }
  execve(program, argv, envp);
  FailStart(report, kExec);
}

// The child's report, read until exec closes the pipe; "" after an exec.
std::string ReadStartError(int report) {
  StartFailure failure = {};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  while (got < sizeof failure) {
    const ssize_t n = read(report, bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return "";
  if (got < sizeof failure) return "a broken report from the child";
  return std::string(StepName(failure.step)) + ": " +
         std::strerror(failure.errnum);
}

}  // namespace

std::string RunResult::Describe() const {
  if (!start_error.empty()) return "not started: " + start_error;
  if (status >= 0) return "exit status " + std::to_string(status);
  const int sig = -status;
  const char* abbrev = sigabbrev_np(sig);
  std::string text = "killed by signal " + std::to_string(sig) + " (" +
                     (abbrev != nullptr ? abbrev : "?") + ")";
  if (timed_out) text += " after the timeout";
  return text;
}

Process::Process(const std::string& program, const std::string& dir,
                 const std::vector<std::string>& args, const RunSetup& setup)
    : deadline_(std::chrono::steady_clock::now() + setup.timeout) {
  if (setup.as_nobody && geteuid() != 0) {
    start_error_ = "only root may run a program as nobody";
    return;
  }
  Start(program, dir, args, setup);
}

void Process::Start(const std::string& program, const std::string& dir,
                    const std::vector<std::string>& args,
                    const RunSetup& setup) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> strings = {program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
  env_strings.insert(env_strings.end(), setup.environment.begin(),
                     setup.environment.end());
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) SystemError("/dev/null");
  input = AboveStandard(input);
  int out[2];
  int err[2];
  int report[2];
  Pipe(out);
  Pipe(err);
  Pipe(report);
  if (setup.stdout_unread) CloseIfOpen(&out[0]);

  pid_ = fork();
  if (pid_ == 0) {
    StartChild(program.c_str(), argv.data(), envp.data(), dir.c_str(),
               {input, out[1], err[1], report[1]}, setup);
  }
  const int fork_errno = errno;
  close(input);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) {
    close(report[0]);
    CloseIfOpen(&out_);
    CloseIfOpen(&err_);
    errno = fork_errno;
    SystemError("fork");
  }
  start_error_ = ReadStartError(report[0]);
  close(report[0]);
}

Process::~Process() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseIfOpen(&out_);
  CloseIfOpen(&err_);
}

bool Process::Ended() const {
  if (pid_ <= 0 || waited_ || ended_) return true;
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid_), &info,
                WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

bool Process::WaitForStop() {
  if (pid_ <= 0 || waited_ || ended_) return false;
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, WUNTRACED) < 0) {
    if (errno != EINTR) SystemError("waitpid");
  }
  if (WIFSTOPPED(wstatus)) return true;
  ended_ = true;
  end_status_ = wstatus;
  return false;
}

RunResult Process::Wait() {
  RunResult r;
  r.start_error = start_error_;
  if (pid_ <= 0 || waited_) return r;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* texts[2] = {&r.out, &r.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (!r.timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SystemError("poll");
    }
    if (ready == 0) {
      // The pipes close once the program is dead.
      kill(pid_, SIGKILL);
      r.timed_out = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
  int wstatus = end_status_;
  while (!ended_ && waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) SystemError("waitpid");
  }
  waited_ = true;
  CloseIfOpen(&out_);
  CloseIfOpen(&err_);
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.status = -WTERMSIG(wstatus);
  }
  return r;
}

bool AddressSpaceLimitHolds() {
  static const bool holds = [] {
    // Just below the limit in force (or far above what any test needs), so
    // that only an unheld limit can fail the probe; set in a child, so that
    // this process keeps its limits.
    rlimit now = {};
    if (getrlimit(RLIMIT_AS, &now) != 0) SystemError("getrlimit");
    const rlim_t probe =
        now.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 44 : now.rlim_cur - 4096;
    const pid_t pid = fork();
    if (pid < 0) SystemError("fork");
    if (pid == 0) _exit(Limit(RLIMIT_AS, probe) ? 0 : 1);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) SystemError("waitpid");
    }
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  }();
  return holds;
}

SignalEnding HowSignalEnds(int sig) {
  int err[2];
  Pipe(err);
  int ready[2];
  Pipe(ready);
  const pid_t pid = fork();
  if (pid < 0) SystemError("fork");
  if (pid == 0) {
    dup2(err[1], 2);
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    DefaultSignals();
    if (write(ready[1], "", 1) < 0) _exit(127);
    for (;;) pause();
  }
  close(err[1]);
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  kill(pid, sig);
  // The pipe closes as the child dies; a signal that never arrives leaves
  // it waiting.
  SignalEnding ending;
  pollfd fd = {err[0], POLLIN, 0};
  bool closed = false;
  while (!closed) {
    const int ready_fds = poll(&fd, 1, 2000);
    if (ready_fds < 0 && errno == EINTR) continue;
    if (ready_fds <= 0) break;
    char buf[256];
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n > 0) {
      ending.epitaph.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed = true;
    }
  }
  close(err[0]);
  if (!closed) kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) SystemError("waitpid");
  }
  ending.ends = closed && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig;
  return ending;
}

RunResult RunProgram(const std::string& program, const std::string& dir,
                     const std::vector<std::string>& args,
                     const RunSetup& setup) {
  Process process(program, dir, args, setup);
  return process.Wait();
}

}  // namespace program_run
