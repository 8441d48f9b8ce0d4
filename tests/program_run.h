// Runs a program built with the tests as a child process and gives back what
// it printed on its standard output and error (through pipes, so that a
// file-size limit never cuts them) and how it ended. A test puts the run
// under the conditions it needs: resource limits, another user, closed
// standard descriptors, a reader that has gone; a run that outlasts its
// timeout is killed.
#ifndef TESTS_PROGRAM_RUN_H_
#define TESTS_PROGRAM_RUN_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace program_run {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

struct RunSetup {
  // Resource limits of the run; RLIM_INFINITY leaves a limit as it is.
  // Beyond the file size, writes fail with EFBIG, as on a full disk.
  // A limit that the system accepts but does not set (see
  // AddressSpaceLimitHolds) stops the run from starting (start_error).
  rlim_t file_size = RLIM_INFINITY;      // bytes
  rlim_t address_space = RLIM_INFINITY;  // bytes
  rlim_t cpu_seconds = RLIM_INFINITY;
  // Runs as the user and group nobody, with no supplementary groups. Only
  // root may switch; for anyone else the run does not start (start_error).
  bool as_nobody = false;
  // Starts with the descriptor closed, as `<&-`, `>&-` and `2>&-` do: what
  // the program writes there is lost. Otherwise standard input is
  // /dev/null.
  bool stdin_closed = false;
  bool stdout_closed = false;
  bool stderr_closed = false;
  // Standard output is a pipe that nobody reads, as after `| head`: a
  // write to it fails with EPIPE or raises SIGPIPE.
  bool stdout_unread = false;
  // From the start; then the run is killed with SIGKILL.
  std::chrono::seconds timeout{30};
  // RLIMIT_CORE: 0 keeps a run that a signal ends from leaving a core file
  // in the scratch directory.
  rlim_t core_size = RLIM_INFINITY;
  // "NAME=VALUE" entries added to the environment of the run.
  std::vector<std::string> environment = {};
};

struct RunResult {
  // The exit status, or minus the signal that ended the run.
  int status = -1000;
  std::string out;
  std::string err;
  // Killed because it outlasted the setup's timeout.
  bool timed_out = false;
  // Why the program was never started ("setuid: Operation not permitted");
  // empty once it was.
  std::string start_error;

  // "exit status 3", "killed by signal 15 (TERM)", "killed by signal 9
  // (KILL) after the timeout", "not started: ...": for failure messages.
  std::string Describe() const;
};

// One run of `program` with `args` (argv[0] is the program's path) in the
// directory `dir`, started when constructed. Every signal is at its default
// (also those the test runner may have been started to ignore, as nohup
// does) and none is blocked, so that a program that does not ignore one
// itself is seen to die of it.
class Process {
 public:
  Process(const std::string& program, const std::string& dir,
          const std::vector<std::string>& args, const RunSetup& setup = {});
  // A run not waited for is killed and collected.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // True once the program has ended, without collecting it.
  bool Ended() const;
  // Waits until the program stops (SIGSTOP, as a test build does at a
  // point it is told to stop at): true. False when it ends instead, or was
  // never started.
  bool WaitForStop();
  // Reads both pipes to their end and collects the program; kills it first
  // if the timeout passes.
  RunResult Wait();

 private:
  void Start(const std::string& program, const std::string& dir,
             const std::vector<std::string>& args, const RunSetup& setup);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
  // The end, when WaitForStop saw it.
  bool ended_ = false;
  int end_status_ = 0;
  std::string start_error_;
  std::chrono::steady_clock::time_point deadline_;
};

// Whether a limit on the address space, set for a run, holds there. Under a
// user-mode emulator it does not: the emulator accepts the limit and sets
// none, since it would bind the emulator's own memory too. A test that needs
// the limit skips when it does not hold.
bool AddressSpaceLimitHolds();

// How a signal sent to a process ends it here: whether it does at all, and
// what the platform itself prints on standard error as it does. Native
// hosts print nothing; a user-mode emulator prints a line for the signals
// that dump core ("qemu: uncaught target signal 3 ..."), and cannot deliver
// the real-time signals it keeps for itself. Found by sending the signal to
// a child that waits for it, with no core file.
struct SignalEnding {
  bool ends = false;
  std::string epitaph;
};
SignalEnding HowSignalEnds(int sig);

// Starts the program and waits for its end.
RunResult RunProgram(const std::string& program, const std::string& dir,
                     const std::vector<std::string>& args,
                     const RunSetup& setup = {});

}  // namespace program_run

#endif  // TESTS_PROGRAM_RUN_H_
