// Option and object-argument grammar.
#include "builder/args.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "format/btf.h"

namespace builder {
namespace {

namespace btf = format::btf;

// Reads a number as strtol with base 0 does (an empty one is 0) and gives
// where reading stopped.
long ReadNumber(const char* p, const char** end) {
  char* e = nullptr;
  long v = std::strtol(p, &e, 0);
  *end = e;
  return v;
}

int Low16(long v) {
  return static_cast<int>(static_cast<unsigned long>(v) & 0xFFFF);
}

bool TooLong(const char* text) {
  return std::strlen(text) > static_cast<std::size_t>(kTextMax);
}

}  // namespace

OptionResult ParseOptions(int argc, char* const* argv) {
  OptionResult r;
  Options& o = r.options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    const char* value = arg[1] != '\0' ? arg + 2 : arg + 1;
    switch (arg[1]) {
      case 'a':
        o.atype = static_cast<int>(std::strtol(value, nullptr, 0));
        break;
      case 'c':
        o.compac = btf::kCompacOn;
        break;
      case 'f':
        o.fval = static_cast<int>(std::strtol(value, nullptr, 0));
        break;
      case 'o':
      case 't':
        (arg[1] == 'o' ? o.ofn : o.bfn) = value;
        break;
      case 'v':
        o.verbose = 1;
        break;
      default:
        r.status = OptionStatus::kUsage;
        return r;
    }
  }
  if (i >= argc) {
    r.status = OptionStatus::kUsage;
    return r;
  }
  o.first_object = i;
  // Only the texts that stand after all the options are judged: a later -o
  // or -t replaces a long one, and a usage error comes first.
  for (const char* text : {o.ofn, o.bfn}) {
    if (TooLong(text)) {
      r.status = OptionStatus::kTooLong;
      r.too_long = text;
      return r;
    }
  }
  if (o.bfn[0] == '\0') o.bfn = o.ofn;
  return r;
}

Object ParseObject(const char* arg) {
  Object obj;
  const char* p = arg;
  if (arg[0] == 'N') {
    obj.kind = ObjectKind::kNone;
    return obj;
  }
  if (arg[0] == '@') {
    // Each attribute follows one skipped character: the "@", then a dot.
    for (int& a : obj.atr) {
      a = Low16(ReadNumber(p + 1, &p));
      if (*p != '.') {
        obj.kind = ObjectKind::kBadFormat;
        return obj;
      }
    }
    obj.kind = ObjectKind::kLink;
    obj.path = p + 1;
    return obj;
  }
  obj.rtype = Low16(ReadNumber(p, &p));
  if (*p != '.') {
    obj.kind = ObjectKind::kBadFormat;
    return obj;
  }
  obj.stype = Low16(ReadNumber(p + 1, &p));
  if (*p != '.') {
    obj.kind = ObjectKind::kBadFormat;
    return obj;
  }
  obj.path = p + 1;
  obj.kind = obj.rtype == 0 || obj.rtype > btf::kMaxRtype
                 ? ObjectKind::kBadRecType
                 : ObjectKind::kData;
  return obj;
}

}  // namespace builder
