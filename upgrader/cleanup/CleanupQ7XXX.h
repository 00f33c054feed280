// The device's cleanup plan. PerformCleanup frees space on "/" in four
// stages (unused static files; module trees of listed kernels other than the
// running one; log archives, oldest first, one per pass; extra programs and
// superseded libraries), measuring after each and stopping at the first
// stage after which enough is free. Progress goes to stdout, one flushed
// line at a time.
//
// With `interrupt` given, the plan looks at it between its steps and between
// deletions (and a command in progress ends when it is set): once it is
// non-zero, PerformCleanup returns at once with `done` untouched. The log
// stage deletes at most as many archives as there were when it began, so a
// program that refills the log directories cannot keep it going.
//
// PerformCleanup always returns true. It sets `done` to true when enough
// space was free at the start or after a stage, and leaves it untouched when
// even the last stage did not free enough. Whatever it deleted stays deleted.
#ifndef VEMO_UPGRADER_CLEANUP_CLEANUPQ7XXX_H_
#define VEMO_UPGRADER_CLEANUP_CLEANUPQ7XXX_H_

#include <csignal>

#include "upgrader/cleanup/CleanupBase.h"

namespace vemo {
namespace upgrader {
namespace cleanup {

class CleanupQ7XXX : public CleanupBase {
 public:
  // `interrupt` must outlive the plan; nullptr for none.
  explicit CleanupQ7XXX(unsigned int required,
                        const volatile std::sig_atomic_t* interrupt = nullptr);
  ~CleanupQ7XXX() override;

  bool PerformCleanup(bool& done) override;

 private:
  bool Interrupted() const;

  const volatile std::sig_atomic_t* interrupt;
};

}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_CLEANUP_CLEANUPQ7XXX_H_
