// Base of every cleanup plan: holds how many bytes must be free on "/",
// remembers how many were free at the last successful measurement, and
// answers whether a cleanup is needed and whether there is enough space now.
// What a plan deletes is its PerformCleanup.
//
// FreeSpace() is 0 until the first successful measurement; a failed
// measurement leaves the previous value in place and every later answer is
// given from it. Nothing here prints, logs or deletes.
#ifndef VEMO_UPGRADER_CLEANUP_CLEANUPBASE_H_
#define VEMO_UPGRADER_CLEANUP_CLEANUPBASE_H_

namespace vemo {
namespace upgrader {
namespace cleanup {

class CleanupBase {
 public:
  // Nothing is measured here.
  explicit CleanupBase(unsigned int required);
  virtual ~CleanupBase();

  // Measures "/". False when that fails, with `need` untouched; otherwise
  // `need` = free space < requirement, and true.
  virtual bool RequireCleanup(bool& need);

  // The plan. Sets `done` only when it made enough space; see the plan.
  virtual bool PerformCleanup(bool& done) = 0;

  // Flushes all file systems and measures "/" into FreeSpace(); false, with
  // FreeSpace() unchanged, when the measurement fails.
  bool CalculateFreespace();
  // FreeSpace() >= FreeSpaceRequired(); does not measure.
  bool EnoughFreeSpace() const;
  unsigned int FreeSpace() const;
  unsigned int FreeSpaceRequired() const;

 private:
  unsigned int freeSpace;
  unsigned int freeSpaceRequired;
};

}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_CLEANUP_CLEANUPBASE_H_
