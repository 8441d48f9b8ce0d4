// Faulting a block of fresh anonymous memory in ahead of its use, on other
// threads than the one that reads or writes it: on some virtual machines
// the first touch of a page costs more than copying the file into it, and
// it falls on the thread that the parse waits for.
//
// Pages are faulted in by the kernel alone (MADV_POPULATE_WRITE): nothing
// is read or written from user space, so a page faulted in while another
// thread writes it is no race, and its bytes stay as they are. Where the
// kernel refuses that, nothing is done and pages are faulted in at their
// first touch, as without it.
#ifndef RECCOMP_POPULATE_H_
#define RECCOMP_POPULATE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace reccomp {

// Faulted in at once: a huge page, which the block's pages are advised to
// be, so that no two threads fault the same one.
inline constexpr std::size_t kFaultGrain = std::size_t{2} << 20;

// Faults the pages of `bytes` bytes from `at` in, on up to `threads`
// threads, this one among them, in parts of kFaultGrain from a multiple
// of it. Returns once every part is in, or refused.
void PopulateNow(std::uint8_t* at, std::size_t bytes, int threads);

// Keeps an area that is written from its start faulted in a bounded
// distance ahead of what has been written, on a thread of its own, so that
// content that compresses well does not pay for an area it never uses. The
// writer publishes its length in `written`; the area must outlive this.
class Populator {
 public:
  // Faulted in ahead of the written end: the next huge page is begun when
  // the writer is half way through the one before, and the first alone
  // serves a stream that stays within it, as it would without this.
  static constexpr std::size_t kAhead = kFaultGrain + kFaultGrain / 2;

  Populator(std::uint8_t* area, std::size_t bytes,
            const std::atomic<int>& written);
  // Stops, and waits for the thread.
  ~Populator();
  Populator(const Populator&) = delete;
  Populator& operator=(const Populator&) = delete;

  // Nothing more is begun; returns at once.
  void Stop();

 private:
  void Run();
  // Waits a little for the writer; false once stopped.
  bool Rest();
  bool Stopped();

  std::uint8_t* const area_;
  const std::size_t bytes_;
  const std::atomic<int>& written_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::thread> thread_;  // one at most
};

}  // namespace reccomp

#endif  // RECCOMP_POPULATE_H_
