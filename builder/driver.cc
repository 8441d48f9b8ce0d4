// vostic's run: options, the first entry from the object arguments, the
// nested files behind it, the end mark; and the one way out on an error.
#include "builder/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "builder/args.h"
#include "builder/byteorder.h"
#include "builder/nest.h"
#include "builder/tcode.h"
#include "format/btf.h"
#include "format/inplace.h"

namespace builder {

namespace btf = format::btf;

int atype = 0;
int verbose = 0;
int compac = 0;
int fnum = 0;
int olen = 0;
int bcnt = 0;
int fcnt = 0;
char ofn[kPathSize] = "btf.tmp";
char bfn[kPathSize] = "";
char ifn[kPathSize] = "";
InFile ifp;
OutFile ofp;
std::uint8_t dbuf[kCopySize];
compress::Compressor engine;
ExitHook exit_hook = nullptr;

namespace {

// Indexed by -code.
constexpr const char* kMessages[] = {
    "",
    "** Can't Create %s\n",
    "** Can't Write %s\n",
    "** Illegal Format %s\n",
    "** Can't Read %s\n",
    "** Illegal RecType %s\n",
    "** Not Btron File %s\n",
    "** Nest File Must be NoCompac %s\n",
    "** Illegal Record Data %s\n",
    "** Next File Too Many %s\n",
    "** Name Too Long %s\n",
    "** File Too Large %s\n",
};

// What the signal handler needs to remove the output: set before
// remove_armed, with the signals blocked.
volatile std::sig_atomic_t remove_armed = 0;
FileId out_id;
// The file written, its symbolic links resolved: a link at ofn is the
// user's and stays, while the half-written file it leads to goes.
char out_path[PATH_MAX];

// A link argument waiting for its nested file to be merged.
struct NestNode {
  int num;           // the link's file number
  const char* path;  // into argv, which outlives the run
};
std::vector<NestNode> nests;

// Every catchable signal whose default action ends the process, as the
// in-place rewrite defers them; SIGPIPE among them is met when standard
// error is a pipe whose reader has gone (-v | head). The faults of the
// instruction in hand are not among them: a process that met one is in no
// state to remove files.
sigset_t StopSignals() { return format::inplace::TerminatingSignals(); }

// Holds the stop signals back while the output changes state.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set = StopSignals();
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void ArmRemoval() {
  if (!ofp.Removable()) return;
  out_id = ofp.Id();
  if (realpath(ofn, out_path) == nullptr) {
    std::snprintf(out_path, sizeof out_path, "%s", ofn);
  }
  remove_armed = 1;
}

// Safe in a signal handler: stat and unlink only. The file goes only while
// it is still the one this run wrote.
void RemoveOutput() {
  if (remove_armed == 0) return;
  remove_armed = 0;
  FileId now;
  if (IdOfPath(out_path, &now) && now == out_id) unlink(out_path);
}

void OnStopSignal(int sig) {
  RemoveOutput();
  // SA_RESETHAND put the default action back; the signal stays blocked
  // until this handler returns, and then ends the process.
  raise(sig);
}

// Descriptors 0 to 2 left closed by whoever started us would go to the
// output file, and what is meant for standard error would land in it.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is fd.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) return;
  }
}

// Paths and names must fit the 256-byte buffers; longer ones are refused,
// never cut.
void CheckLength(const char* text) {
  if (std::strlen(text) >= static_cast<std::size_t>(kPathSize)) {
    erexit(kTooLong, text);
  }
}

void CopyPath(char* dst, const char* path) {
  CheckLength(path);
  std::strcpy(dst, path);
}

// Adds to the plain total of the first entry, which like flen must stay
// within the signed 32-bit range.
void AddPlain(int* plain, std::int64_t bytes, const char* name) {
  if (bytes > kMaxSize - btf::kHeaderRest - *plain) erexit(kTooLarge, name);
  *plain += static_cast<int>(bytes);
}

void AddLink(const Object& obj, int index, int* plain) {
  CheckLength(obj.path);
  // Only that it opens is checked here; it is read at the merge.
  OpenInput(obj.path);
  ifp.Close();
  if (fnum >= btf::kMaxFileNum) erexit(kTooManyFiles, obj.path);
  AddPlain(plain, btf::kRecHeaderSize + btf::kLinkBodySize, obj.path);
  fnum += 1;
  if (verbose != 0) {
    std::fprintf(
        stderr, "..[%d] atr:0x%x.0x%x.0x%x.0x%x.0x%x.==> [%d] %s\n", index,
        static_cast<unsigned>(obj.atr[0]), static_cast<unsigned>(obj.atr[1]),
        static_cast<unsigned>(obj.atr[2]), static_cast<unsigned>(obj.atr[3]),
        static_cast<unsigned>(obj.atr[4]), fnum, obj.path);
  }
  nests.push_back(NestNode{fnum, obj.path});

  std::uint8_t rec[btf::kRecHeaderSize + btf::kLinkBodySize] = {};
  StoreW(rec + btf::kRtypeOff, 0);
  StoreW(rec + btf::kStypeOff, 0);
  StoreL(rec + btf::kRlenOff, btf::kLinkBodySize);
  std::uint8_t* body = rec + btf::kRecHeaderSize;
  StoreW(body + btf::kLfnumOff, fnum);
  for (int a = 0; a < btf::kAtrCount; ++a) {
    StoreW(body + btf::kAtrOff + 2 * a, obj.atr[a]);
  }
  engine.CompWrite(rec, btf::kRecHeaderSize, compac);
  engine.CompWrite(body, btf::kLinkBodySize, compac);
}

void AddData(const Object& obj, int index, int* plain) {
  CopyPath(ifn, obj.path);
  OpenInput(ifn);
  std::int64_t size = ifp.Size();
  if (size > kMaxSize) erexit(kTooLarge, ifn);
  AddPlain(plain, btf::kRecHeaderSize + size, ifn);
  int len = static_cast<int>(size);
  if (verbose != 0) {
    std::fprintf(stderr, "..[%d] rt:%2d st:0x%04x len:%d (%s)\n", index,
                 obj.rtype, static_cast<unsigned>(obj.stype), len, ifn);
  }
  std::uint8_t rh[btf::kRecHeaderSize];
  StoreW(rh + btf::kRtypeOff, obj.rtype);
  StoreW(rh + btf::kStypeOff, obj.stype);
  StoreL(rh + btf::kRlenOff, static_cast<std::uint32_t>(len));
  engine.CompWrite(rh, btf::kRecHeaderSize, compac);
  CopyBody(len);
  // The size came before the body: a file that reads longer than its size
  // said (those of /proc read as size 0) would lose the rest.
  if (ifp.Read(dbuf, 1) != 0) erexit(kCantRead, ifn);
  ifp.Close();
}

void AddObject(const char* arg, int index, int* plain) {
  Object obj = ParseObject(arg);
  switch (obj.kind) {
    case ObjectKind::kNone:
      return;
    case ObjectKind::kBadFormat:
      erexit(kBadFormat, arg);
    case ObjectKind::kBadRecType:
      erexit(kBadRecType, arg);
    case ObjectKind::kLink:
      AddLink(obj, index, plain);
      return;
    case ObjectKind::kData:
      AddData(obj, index, plain);
      return;
  }
}

void WriteFirstEntry(char* const* objects, int count, int fval) {
  std::uint8_t mark[btf::kMarkSize];
  btf::PutMark(mark, btf::Mark::kEntry);
  wrfile(mark, btf::kMarkSize);

  std::uint8_t hdr[btf::kHeaderSize] = {};
  hdr[btf::kCompacOff] = static_cast<std::uint8_t>(compac);
  hdr[btf::kFmarkOff] = btf::kFmark;
  fnum += 1;
  StoreW(hdr + btf::kFnumOff, fnum);
  // etotcs leaves the codes in file byte order, ready to copy.
  std::uint16_t name[btf::kNameChars];
  etotcs(name, bfn, btf::kNameChars);
  std::memcpy(hdr + btf::kFnameOff, name, sizeof name);
  StoreW(hdr + btf::kFvalOff, fval);
  StoreW(hdr + btf::kAtypeOff, atype);
  int header_offset = static_cast<int>(ofp.Tell());
  wrfile(hdr, btf::kHeaderSize);
  if (verbose != 0) {
    std::fprintf(stderr, "FILE: [%d] %s (atyp:0x%x) %s\n", fnum, bfn,
                 static_cast<unsigned>(atype), compac != 0 ? "COMPAC" : " ");
  }

  engine.CompWriteInit(wrfile);
  olen = 0;
  int plain = 0;
  for (int i = 0; i < count; ++i) AddObject(objects[i], i, &plain);
  engine.CompWrite(nullptr, 0, compac);
  prTotal(olen, plain);
  PatchFlen(header_offset);
}

void MergeNests() {
  for (const NestNode& node : nests) {
    CopyPath(ifn, node.path);
    OpenInput(ifn);
    NestFile(node.num);
    ifp.Close();
  }
  nests.clear();
}

}  // namespace

void usage() {
  std::fprintf(stderr,
               "vostic [option] <obj> ...\n"
               "      <obj> rtype.stype.fname -- Data Rec\n"
               "            @atr1.a2.a3.a4.a5.btfname -- Link Record\n"
               "                   (btfname MUST be No Compaction)\n"
               "            N -- None Record\n"
               "      -o*   Output File Path\n"
               "      -a#   Application Type\n"
               "      -t*   Btron File Name(%% --> Space)\n"
               "      -c    Compaction\n"
               "      -v    Verbose\n");
  std::exit(0);
}

void erexit(int code, const char* name) {
  // Exiting anyway: an interrupt now would only race the removal below.
  sigset_t set = StopSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::fprintf(stderr, kMessages[-code], name);
  ifp.Close();
  ofp.Abandon();
  RemoveOutput();
  if (exit_hook != nullptr) exit_hook(255);
  std::exit(255);
}

void prTotal(int stored, int plain) {
  if (verbose == 0) return;
  std::fprintf(stderr, "..Total %d [%d] bytes", stored, plain);
  if (compac != 0 && plain != 0) {
    long long s100 = static_cast<long long>(stored) * 100;
    std::fprintf(stderr, "(%lld.%02lld%%)", s100 / plain,
                 s100 % plain * 100 / plain);
  }
  std::fputc('\n', stderr);
}

int wrfile(const std::uint8_t* bytes, int count) {
  if (count <= 0) {
    if (!ofp.Flush()) erexit(kCantWrite, ofn);
    return 0;
  }
  if (count > kMaxSize - bcnt) erexit(kTooLarge, ofn);
  if (!ofp.Write(bytes, count)) erexit(kCantWrite, ofn);
  olen += count;
  bcnt += count;
  return 0;
}

void pos_wrfile(const std::uint8_t* bytes, int count, int offset) {
  if (!ofp.PatchAt(offset, bytes, count)) erexit(kCantWrite, ofn);
}

int rdfile(std::uint8_t* bytes, int count) {
  if (ifp.Read(bytes, count) != count) erexit(kCantRead, ifn);
  return 0;
}

void CopyBody(int size) {
  while (size > 0) {
    int n = std::min(size, kCopySize);
    rdfile(dbuf, n);
    engine.CompWrite(dbuf, n, compac);
    size -= n;
  }
}

void PatchFlen(int header_offset) {
  std::uint8_t flen[4];
  StoreL(flen, static_cast<std::uint32_t>(olen + btf::kHeaderRest));
  pos_wrfile(flen, 4, header_offset + btf::kFlenOff);
}

void OpenInput(const char* path) {
  if (!ifp.Open(path)) erexit(kCantRead, path);
  // Reading the output while writing it would copy the file into itself.
  if (ifp.Id() == ofp.Id()) erexit(kCantCreate, ofn);
}

void CreateOutput(char* const* objects, int count) {
  // No interrupt between creating or emptying the file and arming its
  // removal.
  SignalBlock block;
  if (!ofp.Open(ofn)) erexit(kCantCreate, ofn);
  ArmRemoval();
  // Every input named on the command line is looked at before anything of
  // an existing output is lost, also those of arguments that will fail.
  for (int i = 0; i < count; ++i) {
    Object obj = ParseObject(objects[i]);
    FileId id;
    if (obj.path != nullptr && IdOfPath(obj.path, &id) && id == ofp.Id()) {
      erexit(kCantCreate, ofn);
    }
  }
  if (!ofp.Truncate()) erexit(kCantCreate, ofn);
  ArmRemoval();
}

void InstallSignalHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sa.sa_mask = StopSignals();
  sa.sa_flags = static_cast<int>(SA_RESETHAND);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sigismember(&sa.sa_mask, sig) != 1) continue;
    struct sigaction old = {};
    // A signal ignored by whoever started us (nohup) stays ignored; so do
    // those the C library keeps for itself, which it does not let us see.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &sa, nullptr);
  }
}

int Run(int argc, char** argv) {
  OpenStandardDescriptors();
  // A file-size limit then fails the write, which removes the output,
  // instead of killing the run and leaving half a BTF file.
  signal(SIGXFSZ, SIG_IGN);
  TestEndian();
  OptionResult parsed = ParseOptions(argc, argv);
  if (parsed.status == OptionStatus::kUsage) usage();
  if (parsed.status == OptionStatus::kTooLong) {
    erexit(kTooLong, parsed.too_long);
  }
  const Options& opt = parsed.options;
  atype = opt.atype;
  verbose = opt.verbose;
  compac = opt.compac;
  CopyPath(ofn, opt.ofn);
  CopyPath(bfn, opt.bfn);
  char* const* objects = argv + opt.first_object;
  int count = argc - opt.first_object;
  nests.reserve(static_cast<std::size_t>(count));

  InstallSignalHandlers();
  CreateOutput(objects, count);
  bcnt = 0;
  fcnt = 1;
  WriteFirstEntry(objects, count, opt.fval);
  MergeNests();

  std::uint8_t mark[btf::kMarkSize];
  btf::PutMark(mark, btf::Mark::kEnd);
  wrfile(mark, btf::kMarkSize);
  {
    // Complete once closed: from then on nothing removes it.
    SignalBlock block;
    if (!ofp.Close()) erexit(kCantWrite, ofn);
    remove_armed = 0;
  }
  if (verbose != 0) {
    std::fprintf(stderr, "OUTFILE: %s (Total %d files, %d bytes)\n", ofn, fcnt,
                 bcnt);
  }
  return 0;
}

}  // namespace builder
