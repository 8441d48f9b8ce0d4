// The command line of btfdump and its four commands. Every message is
// printed here; paths and names pass through Escape or TronName first.
#include "dump/btfdump.h"

#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dump/btfwalk.h"
#include "dump/files.h"
#include "dump/recfile.h"
#include "dump/text.h"
#include "format/btf.h"
#include "format/inplace.h"

namespace dump {
namespace {

namespace btf = format::btf;

constexpr int kUsageStatus = 2;
const char kUsage[] =
    "usage: btfdump list FILE...\n"
    "       btfdump test FILE...\n"
    "       btfdump extract [-d DIR] FILE...\n"
    "       btfdump recover FILE...\n"
    "options come before the files; a FILE that begins with - follows --\n";
const char kNeither[] = "neither a BTF file nor a compressed record file";

enum class Command { kList, kTest, kExtract, kRecover };

struct Options {
  Command command = Command::kList;
  std::string dir;  // empty: the current directory
  std::vector<std::string> files;
};

// Options end at "--" or at the first argument that does not begin with
// "-"; a file whose name begins with "-" follows a "--".
bool ParseArgs(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  const std::string cmd = argv[1];
  if (cmd == "list") {
    o->command = Command::kList;
  } else if (cmd == "test") {
    o->command = Command::kTest;
  } else if (cmd == "extract") {
    o->command = Command::kExtract;
  } else if (cmd == "recover") {
    o->command = Command::kRecover;
  } else {
    return false;
  }
  int i = 2;
  while (i < argc && argv[i][0] == '-') {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (o->command != Command::kExtract || arg != "-d" || i + 1 == argc) {
      return false;
    }
    o->dir = argv[i + 1];
    if (o->dir.empty()) return false;
    i += 2;
  }
  if (i == argc) return false;
  o->files.assign(argv + i, argv + argc);
  return true;
}

// list and extract report trouble on standard error.
void Complain(const std::string& path, const std::string& text) {
  std::fprintf(stderr, "btfdump: %s: %s\n", Escape(path).c_str(), text.c_str());
}

// test reports every file, good or bad, on standard output.
void Tell(const std::string& path, const std::string& text) {
  std::printf("%s: %s\n", Escape(path).c_str(), text.c_str());
}

// ---------------------------------------------------------------- list

class ListVisitor : public BtfVisitor {
 public:
  void Entry(const EntryInfo& e) override {
    std::printf("file %d \"%s\" compac 0x%02x flen %" PRIu32, e.fnum,
                TronName(e.fname()).c_str(), static_cast<unsigned>(e.compac),
                e.flen);
    if (e.compac == btf::kCompacOn) {
      std::printf(" decoded %" PRIu64, e.decoded);
    }
    std::printf(" fval 0x%04x atype 0x%04x\n", static_cast<unsigned>(e.fval),
                static_cast<unsigned>(e.atype));
  }
  void Record(const EntryInfo&, const RecordInfo& r) override {
    if (r.rtype == 0) {
      std::printf("  [%" PRIu64 "] link file %d atr", r.index, r.lfnum);
      for (int a : r.atr) std::printf(" 0x%x", static_cast<unsigned>(a));
      std::printf("\n");
    } else {
      std::printf("  [%" PRIu64 "] data rtype %d stype 0x%04x rlen %" PRIu32
                  "\n",
                  r.index, r.rtype, static_cast<unsigned>(r.stype), r.rlen);
    }
  }
};

bool ListRecord(const std::string& path, const InputFile& in) {
  RecFile rec;
  if (auto f = ReadRecHeader(in, &rec)) {
    Complain(path, f->Text());
    return false;
  }
  std::string ratio = "-";
  if (rec.content_size != 0) {
    ratio = std::to_string(rec.file_size * 100 / rec.content_size) + "%";
  }
  std::printf("%s: record file, %s magic, content %" PRIu32
              " bytes, stream %" PRIu64 " bytes, ratio %s\n",
              Escape(path).c_str(), rec.sysproc ? "system-process" : "normal",
              rec.content_size, rec.stream_len, ratio.c_str());
  // As for a BTF file, whose compacted streams are decoded to list them: a
  // record file is listed only when its stream gives back the content.
  if (auto f = CheckRecStream(in, rec)) {
    Complain(path, f->Text());
    return false;
  }
  return true;
}

bool List(const std::string& path) {
  InputFile in;
  std::string why;
  if (!in.Open(path, &why)) {
    Complain(path, why);
    return false;
  }
  switch (DetectKind(in)) {
    case FileKind::kBtf: {
      std::printf("%s: BTF file\n", Escape(path).c_str());
      ListVisitor v;
      const BtfReport report = WalkBtf(in, &v);
      if (report.fault.has_value()) {
        Complain(path, report.fault->Text());
        return false;
      }
      return true;
    }
    case FileKind::kRecord:
      return ListRecord(path, in);
    case FileKind::kNeither:
      break;
  }
  Complain(path, kNeither);
  return false;
}

// ---------------------------------------------------------------- test

bool Test(const std::string& path) {
  // Until it is recovered, the file is whatever the rewrite left.
  if (format::inplace::HasRescue(path.c_str())) {
    Tell(path, "interrupted rewrite, run btfdump recover");
    return false;
  }
  InputFile in;
  std::string why;
  if (!in.Open(path, &why)) {
    Tell(path, why);
    return false;
  }
  std::optional<Fault> fault;
  switch (DetectKind(in)) {
    case FileKind::kBtf: {
      BtfReport report = WalkBtf(in, nullptr);
      fault = std::move(report.fault);
      for (const Fault& w : report.warnings) Tell(path, "warning: " + w.Text());
      break;
    }
    case FileKind::kRecord: {
      RecFile rec;
      fault = ReadRecHeader(in, &rec);
      if (!fault.has_value()) fault = CheckRecStream(in, rec);
      break;
    }
    case FileKind::kNeither:
      Tell(path, kNeither);
      return false;
  }
  Tell(path, fault.has_value() ? fault->Text() : "OK");
  return !fault.has_value();
}

// ---------------------------------------------------------------- extract

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string Basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One output of extract, filled piece by piece. It never replaces an
// existing file, tells every failure naming itself, and leaves nothing
// behind unless it is committed whole.
class Output {
 public:
  bool Create(const std::string& path) {
    path_ = path;
    file_.emplace();
    bool exists = false;
    std::string why;
    if (!file_->Create(path, &exists, &why)) return Fail(why);
    return true;
  }
  bool Write(std::span<const std::uint8_t> piece) {
    std::string why;
    if (!file_->Write(piece.data(), piece.size(), &why)) return Fail(why);
    written_ += piece.size();
    return true;
  }
  bool Commit() {
    std::string why;
    const bool kept = file_->Commit(&why);
    file_.reset();
    if (!kept) {
      Complain(path_, why);
      return false;
    }
    std::printf("wrote %s (%" PRIu64 " bytes)\n", Escape(path_).c_str(),
                written_);
    return true;
  }
  // Removes what was written and tells why.
  bool Fail(const std::string& why) {
    file_.reset();
    Complain(path_, why);
    return false;
  }

 private:
  std::string path_;
  std::optional<OutputFile> file_;
  std::uint64_t written_ = 0;
};

// Copies len bytes of in from off into the new file out.
bool CopyOut(const std::string& out, const InputFile& in, std::uint64_t off,
             std::uint64_t len) {
  Output o;
  if (!o.Create(out)) return false;
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::uint64_t>(len, 64 * 1024)));
  for (std::uint64_t done = 0; done < len;) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), len - done));
    if (!in.ReadAt(off + done, buf.data(), n)) {
      return o.Fail("cannot read the input file");
    }
    if (!o.Write({buf.data(), n})) return false;
    done += n;
  }
  return o.Commit();
}

// Writes every data record body as <base>.<file number>.<record index>.dat:
// the names come from numbers, never from what the file says of itself. A
// number borne by an earlier entry too (vostic writes that when a nested
// file repeats one) becomes <file number>-<k> for its k-th entry, so that
// no body is refused for the name of another.
class ExtractVisitor : public BtfVisitor {
 public:
  ExtractVisitor(const InputFile& in, std::string dir, std::string base)
      : in_(in), dir_(std::move(dir)), base_(std::move(base)) {}
  bool ok() const { return ok_; }

  void Entry(const EntryInfo& e) override {
    const int k = ++borne_[static_cast<std::size_t>(e.fnum)];
    entry_ = std::to_string(e.fnum);
    if (k > 1) entry_.append("-").append(std::to_string(k));
  }
  // A refused or failed output does not stop the others.
  void Record(const EntryInfo& e, const RecordInfo& r) override {
    if (btf::IsLink(r.rtype)) return;
    const std::string path = JoinPath(
        dir_, base_ + "." + entry_ + "." + std::to_string(r.index) + ".dat");
    if (e.compac == 0) {
      if (!CopyOut(path, in_, r.body_offset, r.rlen)) ok_ = false;
      return;
    }
    // A compacted entry's body comes in pieces as its stream decodes.
    out_.emplace();
    if (!out_->Create(path)) Drop();
  }
  void Body(const RecordInfo&, std::span<const std::uint8_t> piece) override {
    if (out_.has_value() && !out_->Write(piece)) Drop();
  }
  void RecordEnd(const EntryInfo&, const RecordInfo&) override {
    if (!out_.has_value()) return;
    if (!out_->Commit()) ok_ = false;
    out_.reset();
  }

 private:
  void Drop() {
    ok_ = false;
    out_.reset();
  }

  const InputFile& in_;
  std::string dir_;
  std::string base_;
  bool ok_ = true;
  std::vector<int> borne_ = std::vector<int>(btf::kMaxFileNum + 1);
  std::string entry_;  // the file number part of the names, for this entry
  std::optional<Output> out_;  // the body being written
};

// The content decodes straight into the output, once the whole stream has
// been checked.
bool ExtractRecord(const std::string& path, const InputFile& in,
                   const std::string& dir) {
  RecFile rec;
  std::optional<Fault> f = ReadRecHeader(in, &rec);
  if (!f.has_value()) f = CheckRecStream(in, rec);
  if (f.has_value()) {
    Complain(path, f->Text());
    return false;
  }
  Output out;
  if (!out.Create(JoinPath(dir, Basename(path) + ".dec"))) return false;
  bool written = true;
  f = DecodeRec(in, rec, [&](std::span<const std::uint8_t> piece) {
    written = out.Write(piece);
    return written;
  });
  if (!written) return false;
  if (f.has_value()) {
    Complain(path, f->Text());
    return false;  // out removes what it holds
  }
  return out.Commit();
}

bool Extract(const std::string& path, const std::string& dir) {
  InputFile in;
  std::string why;
  if (!in.Open(path, &why)) {
    Complain(path, why);
    return false;
  }
  switch (DetectKind(in)) {
    case FileKind::kBtf: {
      // The whole file is checked first, so that nothing is written for a
      // file that turns out to be broken halfway.
      BtfReport report = WalkBtf(in, nullptr);
      if (!report.fault.has_value()) {
        ExtractVisitor v(in, dir, Basename(path));
        report = WalkBtf(in, &v);
        if (!report.fault.has_value()) return v.ok();
      }
      Complain(path, report.fault->Text());
      return false;
    }
    case FileKind::kRecord:
      return ExtractRecord(path, in, dir);
    case FileKind::kNeither:
      break;
  }
  Complain(path, kNeither);
  return false;
}

// ---------------------------------------------------------------- recover

// Finishes or undoes a rewrite of ruvolt that was interrupted, from the
// rescue file beside the file; a file without one is left alone.
bool Recover(const std::string& path) {
  using format::inplace::Recovery;
  const format::inplace::RecoverResult r =
      format::inplace::Recover(path.c_str());
  const std::string rescue = Escape(format::inplace::RescuePath(path.c_str()));
  switch (r.outcome) {
    case Recovery::kNothing:
      Tell(path, "nothing to recover");
      return true;
    case Recovery::kFinished:
      Tell(path, "recovered: the rewrite is finished");
      return true;
    case Recovery::kUndone:
      Tell(path,
           "recovered: the rewrite is undone, the former content is back");
      return true;
    case Recovery::kUntouched:
      Tell(path, "recovered: the rewrite had not begun, the file is as it was");
      return true;
    case Recovery::kNotOurs:
      Tell(path, rescue + " is not a rescue of this file: both left alone");
      return false;
    case Recovery::kMismatch:
      Tell(path, "changed since the rewrite was interrupted: it and " + rescue +
                     " left alone");
      return false;
    case Recovery::kFailed:
      break;
  }
  Tell(path, std::string("cannot recover (") + std::strerror(r.errnum) + ")");
  return false;
}

bool RunCommand(const Options& o, const std::string& path) {
  switch (o.command) {
    case Command::kList:
      return List(path);
    case Command::kTest:
      return Test(path);
    case Command::kExtract:
      return Extract(path, o.dir);
    case Command::kRecover:
      return Recover(path);
  }
  return false;
}

// Memory set aside for telling that memory has run out. When an allocation
// fails it is given back, so that the failure can still be thrown, caught
// and told: the exception needs a little memory itself, and with none to be
// had the runtime would abort instead.
constexpr std::size_t kReserveSize = 64 * 1024;
void* reserve = nullptr;

[[noreturn]] void GiveReserveBack() {
  std::free(reserve);
  reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

// False when not even the reserve can be had.
bool TakeReserve() {
  if (reserve == nullptr) reserve = std::malloc(kReserveSize);
  if (reserve == nullptr) return false;
  std::set_new_handler(GiveReserveBack);
  return true;
}

// Told without asking for memory, since there is none to be had. Whatever
// the file had made so far is gone: its outputs removed on the way out.
void TellOutOfMemory(const Options& o, const std::string& path) {
  std::FILE* to = o.command == Command::kTest || o.command == Command::kRecover
                      ? stdout
                      : stderr;
  if (to == stderr) std::fputs("btfdump: ", to);
  PutEscaped(to, path);
  std::fputs(": out of memory\n", to);
}

int RunAll(int argc, char** argv) {
  if (!TakeReserve()) {
    std::fputs("btfdump: out of memory\n", stderr);
    return 1;
  }
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  if (o.command == Command::kExtract && !o.dir.empty()) {
    // Told once, rather than once for every output that cannot be made.
    std::string why;
    if (!IsDirectory(o.dir, &why)) {
      Complain(o.dir, why);
      return 1;
    }
  }
  bool all_ok = true;
  for (const std::string& path : o.files) {
    bool ok = false;
    try {
      if (TakeReserve()) {
        ok = RunCommand(o, path);
      } else {
        TellOutOfMemory(o, path);
      }
    } catch (const std::bad_alloc&) {
      TellOutOfMemory(o, path);
    }
    all_ok = all_ok && ok;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs("btfdump: cannot write to standard output\n", stderr);
    return 1;
  }
  return all_ok ? 0 : 1;
}

}  // namespace

int Run(int argc, char** argv) {
  // A file-size limit then fails the write, and extract removes what it
  // could not write whole, instead of dying with half a file.
  signal(SIGXFSZ, SIG_IGN);
  try {
    return RunAll(argc, argv);
  } catch (const std::bad_alloc&) {
    // Before the first file or after the last: the command line itself.
    std::fputs("btfdump: out of memory\n", stderr);
    return 1;
  }
}

}  // namespace dump
