// The commands of btfdump. Every message is printed here; paths pass
// through Escape, names through NameText.
#include "dump/btfdump.h"

#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "btron_version.h"
#include "dump/btfwalk.h"
#include "dump/cmdline.h"
#include "dump/files.h"
#include "dump/json.h"
#include "dump/recfile.h"
#include "dump/restore.h"
#include "dump/text.h"
#include "format/btf.h"
#include "format/inplace.h"
#include "format/recfile.h"

namespace dump {
namespace {

namespace btf = format::btf;

constexpr int kUsageStatus = 2;
const char kHint[] = "Try 'btfdump --help' for more information.\n";
const char kNeither[] = "neither a BTF file nor a compressed record file";
const char kEmpty[] = "empty file";
const char kPlain[] = "plain, not compressed";
const char kEmptyPlain[] = "empty, not compressed";

// What the run needs besides the options: the names as text of the locale,
// and as UTF-8 for JSON whatever the locale.
struct RunState {
  Options options;
  NameText names = NameText::ForLocale();
  NameText utf8_names = NameText("UTF-8");
};

// list and extract report trouble on standard error.
void Complain(const std::string& path, const std::string& text) {
  std::fprintf(stderr, "btfdump: %s: %s\n", Escape(path).c_str(), text.c_str());
}

// test reports every file, good or bad, on standard output.
void Tell(const std::string& path, const std::string& text) {
  std::printf("%s: %s\n", Escape(path).c_str(), text.c_str());
}

// The kind as a word of the JSON document.
const char* KindWord(FileKind kind) {
  switch (kind) {
    case FileKind::kBtf:
      return "btf";
    case FileKind::kRecord:
      return "record";
    case FileKind::kNeither:
      return "plain";
    case FileKind::kEmpty:
      return "empty";
  }
  return "plain";
}

// The same as JSON text, null for a file that could not be opened.
const char* KindJson(std::optional<FileKind> kind) {
  if (!kind.has_value()) return "null";
  switch (*kind) {
    case FileKind::kBtf:
      return "\"btf\"";
    case FileKind::kRecord:
      return "\"record\"";
    case FileKind::kNeither:
      return "\"plain\"";
    case FileKind::kEmpty:
      return "\"empty\"";
  }
  return "null";
}

Json FaultJson(const std::optional<Fault>& f) {
  if (!f.has_value()) return nullptr;
  Json j;
  j["what"] = f->what;
  j["offset"] = f->offset;
  j["entry_offset"] = f->entry.has_value() ? Json(*f->entry) : Json(nullptr);
  j["text"] = f->Text();
  return j;
}

Json WarningsJson(const std::vector<Fault>& warnings) {
  Json list = Json::array();
  for (const Fault& w : warnings) list.push_back(FaultJson(w));
  return list;
}

// The share of the content that the file takes, as ruvolt shows it.
std::optional<std::uint64_t> RatioPercent(const RecFile& rec) {
  if (rec.content_size == 0) return std::nullopt;
  return rec.file_size * 100 / rec.content_size;
}

// What came of one file: its kind (none when it could not be opened), the
// warnings, and the verdict that test prints after the path.
struct Verdict {
  std::optional<FileKind> kind;
  std::vector<Fault> warnings;
  std::optional<Fault> fault;  // a fault with its offset
  std::string message;         // "OK", the fault's text, or why not
  bool ok = false;

  void Fail(std::string why) {
    message = std::move(why);
    ok = false;
  }
  void Failed(Fault f) {
    message = f.Text();
    fault = std::move(f);
    ok = false;
  }
  void Pass(std::string what = "OK") {
    message = std::move(what);
    ok = true;
  }
};

// The verdict on a file that is neither kind.
void NotOurs(FileKind kind, bool plain_ok, Verdict* v) {
  const bool empty = kind == FileKind::kEmpty;
  if (plain_ok) {
    v->Pass(empty ? kEmptyPlain : kPlain);
  } else {
    v->Fail(empty ? kEmpty : kNeither);
  }
}

// ---------------------------------------------------------------- JSON

// Where the JSON document stands for the file in hand, so that a shortage
// of memory can still close it as JSON.
struct JsonFile {
  std::size_t depth = 0;  // the depth of the file's object once begun
  bool begun = false;
  const char* kind = "null";  // as JSON text
};

// Opens the file's object with its path and kind.
void BeginFileJson(JsonStream* json, const std::string& path,
                   std::optional<FileKind> kind, JsonFile* state) {
  state->kind = KindJson(kind);
  Json head;
  head["path"] = Escape(path);
  head["kind"] = kind.has_value() ? Json(KindWord(*kind)) : Json(nullptr);
  json->BeginObject(head);
  state->depth = json->depth();
  state->begun = true;
}

// The members that end every file's object.
void EndFileJson(JsonStream* json, const Verdict& v) {
  Json tail;
  tail["warnings"] = WarningsJson(v.warnings);
  tail["message"] = v.message;
  tail["fault"] = FaultJson(v.fault);
  tail["ok"] = v.ok;
  json->MembersAtOnce(tail);
  json->End();
}

// ---------------------------------------------------------------- list

// Receives what list finds in one file, to show it as text or as JSON.
class Lister : public BtfVisitor {
 public:
  // Once the file is open and its kind known.
  virtual void Start(FileKind kind) = 0;
  // The header of a record file, before its stream is checked.
  virtual void RecordFile(const RecFile& rec) = 0;
  // At the end, whatever happened.
  virtual void Done(const Verdict& v) = 0;
};

class TextLister final : public Lister {
 public:
  TextLister(std::string path, NameText* names)
      : path_(std::move(path)), names_(names) {}

  void Start(FileKind kind) override {
    if (kind == FileKind::kBtf) {
      std::printf("%s: BTF file\n", Escape(path_).c_str());
    }
  }
  void Entry(const EntryInfo& e) override {
    std::printf("file %d \"%s\" compac 0x%02x flen %" PRIu32, e.fnum,
                names_->Show(e.fname()).c_str(),
                static_cast<unsigned>(e.compac), e.flen);
    if (e.compac == btf::kCompacOn) {
      std::printf(" decoded %" PRIu64, e.decoded);
    }
    std::printf(" fval 0x%04x atype 0x%04x\n", static_cast<unsigned>(e.fval),
                static_cast<unsigned>(e.atype));
  }
  void Record(const EntryInfo&, const RecordInfo& r) override {
    if (btf::IsLink(r.rtype)) {
      std::printf("  [%" PRIu64 "] link file %d atr", r.index, r.lfnum);
      for (int a : r.atr) std::printf(" 0x%x", static_cast<unsigned>(a));
      std::printf("\n");
    } else {
      std::printf("  [%" PRIu64 "] data rtype %d stype 0x%04x rlen %" PRIu32
                  "\n",
                  r.index, r.rtype, static_cast<unsigned>(r.stype), r.rlen);
    }
  }
  void RecordFile(const RecFile& rec) override {
    const auto ratio = RatioPercent(rec);
    std::printf(
        "%s: record file, %s magic, content %" PRIu32 " bytes, stored %" PRIu64
        " = %d header + %" PRIu64 " stream, ratio %s\n",
        Escape(path_).c_str(), rec.sysproc ? "system-process" : "normal",
        rec.content_size, rec.file_size, format::rec::kHeaderSize,
        rec.stream_len,
        ratio.has_value() ? (std::to_string(*ratio) + "%").c_str() : "-");
  }
  void Done(const Verdict& v) override {
    if (!v.ok) Complain(path_, v.message);
  }

 private:
  std::string path_;
  NameText* names_;
};

class JsonLister final : public Lister {
 public:
  JsonLister(std::string path, JsonStream* json, NameText* names,
             JsonFile* state)
      : path_(std::move(path)), json_(json), names_(names), state_(state) {}

  void Start(FileKind kind) override {
    kind_ = kind;
    BeginFileJson(json_, path_, kind, state_);
    if (kind == FileKind::kBtf) {
      json_->Key("entries");
      json_->BeginArray();
    }
  }
  void Entry(const EntryInfo& e) override {
    CloseEntry();
    Json j;
    j["offset"] = e.offset;
    j["fnum"] = e.fnum;
    const std::vector<std::uint16_t> units = NameUnits(e.fname());
    j["name"] = names_->Show(units);
    j["name_units"] = units;
    j["compac"] = e.compac;
    j["flen"] = e.flen;
    j["stored"] = e.flen - std::uint64_t{btf::kHeaderRest};
    j["decoded"] = e.compac == btf::kCompacOn ? Json(e.decoded) : Json(nullptr);
    j["fval"] = e.fval;
    j["atype"] = e.atype;
    json_->BeginObject();
    json_->MembersAtOnce(j);
    json_->Key("records");
    json_->BeginArray();
    in_entry_ = true;
  }
  void Record(const EntryInfo&, const RecordInfo& r) override {
    Json j;
    j["index"] = r.index;
    j["kind"] = btf::IsLink(r.rtype) ? "link" : "data";
    j["rtype"] = r.rtype;
    j["stype"] = r.stype;
    j["rlen"] = r.rlen;
    if (btf::IsLink(r.rtype)) {
      j["lfnum"] = r.lfnum;
      j["atr"] = r.atr;
    }
    json_->Value(j);
  }
  void RecordFile(const RecFile& rec) override {
    Json j;
    j["magic"] = rec.sysproc ? "system-process" : "normal";
    j["content_size"] = rec.content_size;
    j["stored"] = rec.file_size;
    j["header"] = format::rec::kHeaderSize;
    j["stream"] = rec.stream_len;
    const auto ratio = RatioPercent(rec);
    j["ratio_percent"] = ratio.has_value() ? Json(*ratio) : Json(nullptr);
    json_->Member("record", j);
  }
  void Done(const Verdict& v) override {
    if (!state_->begun) BeginFileJson(json_, path_, v.kind, state_);
    if (kind_ == FileKind::kBtf) {
      CloseEntry();
      json_->End();  // the entries
    }
    EndFileJson(json_, v);
  }

 private:
  void CloseEntry() {
    if (!in_entry_) return;
    json_->End();  // its records
    json_->End();  // the entry
    in_entry_ = false;
  }

  std::string path_;
  JsonStream* json_;
  NameText* names_;
  JsonFile* state_;
  std::optional<FileKind> kind_;
  bool in_entry_ = false;
};

void ListRecord(const InputFile& in, Lister* lister, Verdict* v) {
  RecFile rec;
  if (auto f = ReadRecHeader(in, &rec)) return v->Failed(std::move(*f));
  lister->RecordFile(rec);
  // As for a BTF file, whose compacted streams are decoded to list them: a
  // record file is listed only when its stream gives back the content.
  if (auto f = CheckRecStream(in, rec)) return v->Failed(std::move(*f));
  v->Pass();
}

bool List(const std::string& path, Lister* lister) {
  Verdict v;
  InputFile in;
  std::string why;
  if (!in.Open(path, &why)) {
    v.Fail(why);
  } else {
    v.kind = DetectKind(in);
    lister->Start(*v.kind);
    switch (*v.kind) {
      case FileKind::kBtf: {
        BtfReport report = WalkBtf(in, lister);
        v.warnings = std::move(report.warnings);
        if (report.fault.has_value()) {
          v.Failed(std::move(*report.fault));
        } else {
          v.Pass();
        }
        break;
      }
      case FileKind::kRecord:
        ListRecord(in, lister, &v);
        break;
      case FileKind::kNeither:
      case FileKind::kEmpty:
        NotOurs(*v.kind, false, &v);
        break;
    }
  }
  lister->Done(v);
  return v.ok;
}

// ---------------------------------------------------------------- test

Verdict Test(const std::string& path, bool plain_ok) {
  Verdict v;
  // Until it is recovered, the file is whatever the rewrite left.
  if (format::inplace::HasRescue(path.c_str())) {
    v.Fail("interrupted rewrite, run btfdump recover");
    return v;
  }
  InputFile in;
  std::string why;
  if (!in.Open(path, &why)) {
    v.Fail(why);
    return v;
  }
  v.kind = DetectKind(in);
  std::optional<Fault> fault;
  switch (*v.kind) {
    case FileKind::kBtf: {
      BtfReport report = WalkBtf(in, nullptr);
      fault = std::move(report.fault);
      v.warnings = std::move(report.warnings);
      break;
    }
    case FileKind::kRecord: {
      RecFile rec;
      fault = ReadRecHeader(in, &rec);
      if (!fault.has_value()) fault = CheckRecStream(in, rec);
      break;
    }
    case FileKind::kNeither:
    case FileKind::kEmpty:
      NotOurs(*v.kind, plain_ok, &v);
      return v;
  }
  if (fault.has_value()) {
    v.Failed(std::move(*fault));
  } else {
    v.Pass();
  }
  return v;
}

void TellVerdict(const std::string& path, const Verdict& v) {
  for (const Fault& w : v.warnings) Tell(path, "warning: " + w.Text());
  Tell(path, v.message);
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

// The name that each input's outputs begin with: the last part of its
// path, and for a later input whose last part an earlier one already
// has, that part with ~2, ~3, ... (the first that no input has taken). No
// two inputs share one, and since every output is that name followed by
// ".dec" or ".N.I.dat", no two outputs of a run share a path.
std::vector<std::string> OutputNames(const std::vector<std::string>& files) {
  std::set<std::string> taken;
  std::vector<std::string> names;
  for (const std::string& path : files) {
    const std::string base = Basename(path);
    std::string name = base;
    for (int k = 2; taken.contains(name); ++k) {
      name = base + "~" + std::to_string(k);
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

// One output of extract, filled piece by piece. It replaces an existing
// file only when told to, tells every failure naming itself, and leaves
// nothing behind unless it is committed whole.
class Output {
 public:
  explicit Output(bool replace) : replace_(replace) {}

  bool Create(const std::string& path) {
    path_ = path;
    file_.emplace();
    bool exists = false;
    std::string why;
    if (!file_->Create(path, replace_, &exists, &why)) {
      if (exists) why += " (--force replaces it)";
      return Fail(why);
    }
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
  bool replace_;
  std::string path_;
  std::optional<OutputFile> file_;
  std::uint64_t written_ = 0;
};

// Copies len bytes of in from off into the new file out.
bool CopyOut(const std::string& out, bool replace, const InputFile& in,
             std::uint64_t off, std::uint64_t len) {
  Output o(replace);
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

// Where extract writes, and whether it replaces what is there.
struct Target {
  std::string dir;
  std::string name;  // what the input's outputs begin with
  bool replace = false;
};

// Writes every data record body as <name>.<file number>.<record index>.dat:
// the names come from numbers, never from what the file says of itself. A
// number borne by an earlier entry too (vostic writes that when a nested
// file repeats one) becomes <file number>-<k> for its k-th entry, so that
// no body is refused for the name of another.
class ExtractVisitor : public BtfVisitor {
 public:
  ExtractVisitor(const InputFile& in, const Target& target)
      : in_(in), target_(target) {}
  bool ok() const { return ok_; }

  void Entry(const EntryInfo& e) override {
    const int k = ++borne_[static_cast<std::size_t>(e.fnum)];
    entry_ = std::to_string(e.fnum);
    if (k > 1) entry_.append("-").append(std::to_string(k));
  }
  // A refused or failed output does not stop the others.
  void Record(const EntryInfo& e, const RecordInfo& r) override {
    if (btf::IsLink(r.rtype)) return;
    const std::string path =
        JoinPath(target_.dir, target_.name + "." + entry_ + "." +
                                  std::to_string(r.index) + ".dat");
    if (e.compac == 0) {
      if (!CopyOut(path, target_.replace, in_, r.body_offset, r.rlen)) {
        ok_ = false;
      }
      return;
    }
    // A compacted entry's body comes in pieces as its stream decodes.
    out_.emplace(target_.replace);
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
  const Target& target_;
  bool ok_ = true;
  std::vector<int> borne_ = std::vector<int>(btf::kMaxFileNum + 1);
  std::string entry_;  // the file number part of the names, for this entry
  std::optional<Output> out_;  // the body being written
};

// The content decodes straight into the output, once the whole stream has
// been checked.
bool ExtractRecord(const std::string& path, const InputFile& in,
                   const Target& target) {
  RecFile rec;
  std::optional<Fault> f = ReadRecHeader(in, &rec);
  if (!f.has_value()) f = CheckRecStream(in, rec);
  if (f.has_value()) {
    Complain(path, f->Text());
    return false;
  }
  Output out(target.replace);
  if (!out.Create(JoinPath(target.dir, target.name + ".dec"))) return false;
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

bool Extract(const std::string& path, const Target& target) {
  InputFile in;
  std::string why;
  if (!in.Open(path, &why)) {
    Complain(path, why);
    return false;
  }
  const FileKind kind = DetectKind(in);
  switch (kind) {
    case FileKind::kBtf: {
      // The whole file is checked first, so that nothing is written for a
      // file that turns out to be broken halfway.
      BtfReport report = WalkBtf(in, nullptr);
      if (!report.fault.has_value()) {
        ExtractVisitor v(in, target);
        report = WalkBtf(in, &v);
        if (!report.fault.has_value()) return v.ok();
      }
      Complain(path, report.fault->Text());
      return false;
    }
    case FileKind::kRecord:
      return ExtractRecord(path, in, target);
    case FileKind::kNeither:
    case FileKind::kEmpty:
      break;
  }
  Complain(path, kind == FileKind::kEmpty ? kEmpty : kNeither);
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

// ---------------------------------------------------------------- the run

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

const char kOutOfMemory[] = "out of memory";

// Told without asking for memory, since there is none to be had. Whatever
// the file had made so far is gone: its outputs removed on the way out.
void TellOutOfMemory(const Options& o, const std::string& path,
                     JsonStream* json, JsonFile* state) {
  if (json != nullptr) {
    if (state->begun) {
      json->CloseTo(state->depth);
    } else {
      json->BeginObject();
      json->RawKey("path");
      json->Raw("\"");
      PutEscaped(stdout, path, EscapeFor::kJson);
      json->Raw("\"");
      json->RawMember("kind", state->kind);
    }
    json->RawMember("warnings", "[]");
    json->RawMember("message", "\"out of memory\"");
    json->RawMember("fault", "null");
    json->RawMember("ok", "false");
    json->End();
    return;
  }
  std::FILE* to = o.command == Command::kList || o.command == Command::kExtract
                      ? stderr
                      : stdout;
  if (to == stderr) std::fputs("btfdump: ", to);
  PutEscaped(to, path);
  std::fprintf(to, ": %s\n", kOutOfMemory);
}

// One file, by the command; false when it did not pass.
bool RunFile(RunState* run, const std::string& path, const Target* target,
             JsonStream* json, JsonFile* state) {
  const Options& o = run->options;
  switch (o.command) {
    case Command::kList: {
      if (json != nullptr) {
        JsonLister lister(path, json, &run->utf8_names, state);
        return List(path, &lister);
      }
      TextLister lister(path, &run->names);
      return List(path, &lister);
    }
    case Command::kTest: {
      const Verdict v = Test(path, o.plain_ok);
      if (json != nullptr) {
        BeginFileJson(json, path, v.kind, state);
        EndFileJson(json, v);
      } else {
        TellVerdict(path, v);
      }
      return v.ok;
    }
    case Command::kExtract:
      return Extract(path, *target);
    case Command::kRestore:
      return Restore(path, o.plain_ok);
    case Command::kRecover:
      return Recover(path);
  }
  return false;
}

int BadCommandLine(const std::string& error) {
  std::fprintf(stderr, "btfdump: %s\n%s", error.c_str(), kHint);
  return kUsageStatus;
}

int RunAll(int argc, char** argv) {
  if (!TakeReserve()) {
    std::fputs("btfdump: out of memory\n", stderr);
    return 1;
  }
  ParsedArgs parsed = ParseArgs(argc, argv);
  switch (parsed.outcome) {
    case ParsedArgs::Outcome::kHelp:
      std::fputs(kHelpText, stdout);
      break;
    case ParsedArgs::Outcome::kVersion:
      std::fputs("btfdump " BTRON_VERSION "\n", stdout);
      break;
    case ParsedArgs::Outcome::kBad:
      return BadCommandLine(parsed.error);
    case ParsedArgs::Outcome::kRun:
      break;
  }
  if (parsed.outcome != ParsedArgs::Outcome::kRun) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      std::fputs("btfdump: cannot write to standard output\n", stderr);
      return 1;
    }
    return 0;
  }
  RunState run{std::move(parsed.options)};
  const Options& o = run.options;
  if (o.command == Command::kExtract && !o.dir.empty()) {
    // Told once, rather than once for every output that cannot be made.
    std::string why;
    if (!IsDirectory(o.dir, &why)) {
      Complain(o.dir, why);
      return 1;
    }
  }
  std::vector<std::string> names;
  if (o.command == Command::kExtract) names = OutputNames(o.files);

  std::optional<JsonStream> json;
  if (o.json) {
    json.emplace(stdout);
    json->BeginObject(
        {{"command", o.command == Command::kList ? "list" : "test"}});
    json->Key("files");
    json->BeginArray();
  }
  const std::size_t files_depth = json.has_value() ? json->depth() : 0;
  bool all_ok = true;
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    const std::string& path = o.files[i];
    std::optional<Target> target;
    JsonFile state;
    bool ok = false;
    try {
      if (o.command == Command::kExtract) {
        target.emplace(Target{o.dir, names[i], o.force});
      }
      if (TakeReserve()) {
        ok = RunFile(&run, path, target.has_value() ? &*target : nullptr,
                     json.has_value() ? &*json : nullptr, &state);
      } else {
        TellOutOfMemory(o, path, json.has_value() ? &*json : nullptr, &state);
      }
    } catch (const std::bad_alloc&) {
      TellOutOfMemory(o, path, json.has_value() ? &*json : nullptr, &state);
    }
    if (json.has_value()) json->CloseTo(files_depth);
    all_ok = all_ok && ok;
  }
  if (json.has_value()) {
    json->End();  // the files
    json->RawMember("ok", all_ok ? "true" : "false");
    json->End();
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
  // Names are shown in the locale's character set; nothing else printed
  // depends on the locale.
  std::setlocale(LC_CTYPE, "");
  try {
    return RunAll(argc, argv);
  } catch (const std::bad_alloc&) {
    // Before the first file or after the last: the command line itself.
    std::fputs("btfdump: out of memory\n", stderr);
    return 1;
  }
}

}  // namespace dump
