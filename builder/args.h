// vostic's command line: the options and the three kinds of object
// argument. Only parses; the driver reports what it finds.
#ifndef BUILDER_ARGS_H_
#define BUILDER_ARGS_H_

namespace builder {

// Longest text that fits the 256-byte path and name buffers.
inline constexpr int kTextMax = 255;

struct Options {
  int atype = 0;    // -a, whole value
  int verbose = 0;  // -v
  int compac = 0;   // -c: 0x80
  int fval = 0;     // -f, whole value
  const char* ofn = "btf.tmp";
  const char* bfn = "";  // after parsing: the -t text, or ofn if that is empty
  int first_object = 0;  // argv index of the first object argument
};

enum class OptionStatus {
  kOk,
  kUsage,    // unknown option letter, or no object argument
  kTooLong,  // an -o or -t text longer than kTextMax
};

struct OptionResult {
  OptionStatus status = OptionStatus::kOk;
  Options options;
  const char* too_long = nullptr;  // the refused text, for kTooLong
};

// Options run up to the first argument that does not begin with "-"; their
// value is the rest of the same argument, numbers read by strtol base 0.
OptionResult ParseOptions(int argc, char* const* argv);

enum class ObjectKind {
  kData,        // "rtype.stype.path"
  kLink,        // "@a1.a2.a3.a4.a5.path"
  kNone,        // "N..."
  kBadFormat,   // a number not followed by "."
  kBadRecType,  // rtype 0 or above 31 (format checked first)
};

struct Object {
  ObjectKind kind = ObjectKind::kNone;
  int rtype = 0;  // low 16 bits of the numbers read
  int stype = 0;
  int atr[5] = {};
  // The text after the last dot that the form needs (it may hold dots);
  // points into the argument. Set for kData, kLink and kBadRecType.
  const char* path = nullptr;
};

Object ParseObject(const char* arg);

}  // namespace builder

#endif  // BUILDER_ARGS_H_
