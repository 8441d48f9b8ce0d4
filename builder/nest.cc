// Reading a nested BTF file entry by entry and record by record, with the
// map from its file numbers to those of the output.
#include "builder/nest.h"

#include <cstdint>
#include <cstdio>

#include "builder/byteorder.h"
#include "builder/driver.h"
#include "format/btf.h"

namespace builder {
namespace {

namespace btf = format::btf;

// Old number to new, in order of first appearance; entries and links
// share it, so whichever shows a number first fixes its new one.
class FileMap {
 public:
  bool Empty() const { return count_ == 0; }

  void Add(int old_num, int new_num) {
    pairs_[count_++] = Pair{old_num, new_num};
  }

  int Lookup(int old_num) {
    for (int i = 0; i < count_; ++i) {
      if (pairs_[i].old_num == old_num) return pairs_[i].new_num;
    }
    if (count_ == kMapPairs || fnum >= btf::kMaxFileNum) {
      erexit(kTooManyFiles, ifn);
    }
    fnum += 1;
    Add(old_num, fnum);
    return fnum;
  }

 private:
  struct Pair {
    int old_num;
    int new_num;
  };
  Pair pairs_[kMapPairs] = {};
  int count_ = 0;
};

void CopyRecord(FileMap* map, int index, int* left) {
  std::uint8_t rh[btf::kRecHeaderSize];
  rdfile(rh, btf::kRecHeaderSize);
  // Sent before it is checked; a failure removes the output anyway.
  engine.CompWrite(rh, btf::kRecHeaderSize, compac);
  std::uint32_t rlen = LoadL(rh + btf::kRlenOff);
  if (!btf::RecordFits(static_cast<std::uint64_t>(*left), rlen)) {
    erexit(kBadRecord, ifn);
  }
  *left -= btf::kRecHeaderSize + static_cast<int>(rlen);

  int rtype = LoadW(rh + btf::kRtypeOff);
  if (!btf::IsLink(rtype)) {
    // Any other type is copied as data, unchecked.
    if (verbose != 0) {
      std::fprintf(stderr, "..[%d] rt:%2d st:0x%04x len:%d\n", index, rtype,
                   static_cast<unsigned>(LoadW(rh + btf::kStypeOff)),
                   static_cast<int>(rlen));
    }
    CopyBody(static_cast<int>(rlen));
    return;
  }

  if (!btf::LinkLengthValid(rlen)) erexit(kBadRecord, ifn);
  std::uint8_t body[btf::kLinkBodySize];
  rdfile(body, btf::kLinkBodySize);
  int num = map->Lookup(LoadW(body + btf::kLfnumOff));
  StoreW(body + btf::kLfnumOff, num);
  if (verbose != 0) {
    const std::uint8_t* atr = body + btf::kAtrOff;
    std::fprintf(stderr, "..[%d] atr:0x%x.0x%x.0x%x.0x%x.0x%x.==> [%d]\n",
                 index, static_cast<unsigned>(LoadW(atr)),
                 static_cast<unsigned>(LoadW(atr + 2)),
                 static_cast<unsigned>(LoadW(atr + 4)),
                 static_cast<unsigned>(LoadW(atr + 6)),
                 static_cast<unsigned>(LoadW(atr + 8)), num);
  }
  engine.CompWrite(body, btf::kLinkBodySize, compac);
}

}  // namespace

void NestFile(int given) {
  if (verbose != 0) std::fprintf(stderr, "FILE: [%d] %s\n", given, ifn);
  FileMap map;
  for (;;) {
    std::uint8_t mark[btf::kMarkSize];
    rdfile(mark, btf::kMarkSize);
    const btf::Mark kind = btf::MarkOf(mark);
    // Nothing after the end mark is looked at.
    if (kind == btf::Mark::kEnd) return;
    if (kind != btf::Mark::kEntry) erexit(kNotBtron, ifn);

    std::uint8_t hdr[btf::kHeaderSize];
    rdfile(hdr, btf::kHeaderSize);
    if (!btf::FmarkValid(hdr)) erexit(kNotBtron, ifn);
    // Compacted record headers cannot be read without decoding.
    if (btf::CompacOf(hdr) != btf::Compac::kPlain) erexit(kNestCompac, ifn);
    std::uint32_t flen = LoadL(hdr + btf::kFlenOff);
    if (flen > static_cast<std::uint32_t>(kMaxSize)) erexit(kBadRecord, ifn);

    int old_num = LoadW(hdr + btf::kFnumOff);
    int num = given;
    if (map.Empty()) {
      map.Add(old_num, given);
    } else {
      num = map.Lookup(old_num);
      if (verbose != 0) std::fprintf(stderr, "++FILE: [%d]\n", num);
    }
    StoreW(hdr + btf::kFnumOff, num);
    hdr[btf::kCompacOff] = static_cast<std::uint8_t>(compac);

    wrfile(mark, btf::kMarkSize);
    int header_offset = static_cast<int>(ofp.Tell());
    wrfile(hdr, btf::kHeaderSize);
    engine.CompWriteInit(wrfile);
    olen = 0;
    // An flen below 140 leaves no room for records; its plain total stays
    // negative, and the size line shows it so.
    int plain = static_cast<int>(flen) - btf::kHeaderRest;
    int left = plain;
    for (int index = 0; left > 0; ++index) CopyRecord(&map, index, &left);
    engine.CompWrite(nullptr, 0, compac);
    prTotal(olen, plain);
    PatchFlen(header_offset);
    fcnt += 1;
  }
}

}  // namespace builder
