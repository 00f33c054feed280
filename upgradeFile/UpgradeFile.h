// Reader of one upgrade container.
//
// ParseFile reads the container once from its start, verifies the container
// header and then every inner file by MD5, and records where each verified
// payload begins in a compact record (InnerFileRecord.h), and nothing else
// of it; it returns true only when the payload sizes read add up to the
// header's total. Each call starts afresh: the records are dropped and
// Valid() is false until the new parse succeeds. After a failure the records
// of the inner files verified before it are kept. An observer, when set, is
// told of each header as it is verified.
//
// ExtractFile copies one recorded payload into a file of its own and returns
// true when every byte was written. It refuses, without touching it, a
// destination that is a symbolic link, not a regular file, owned by another
// user, hard-linked elsewhere or the container itself. It changes neither
// Valid() nor the records. After a failure DestinationWritten() says whether
// the destination had been opened and emptied before it (false when it was
// refused or never reached); after a success it is true.
//
// With a byte sink set, ParseFile also feeds it every byte it reads, from
// byte 0 up to the end of the last inner file (SignedSize() after a success),
// and then, on success, the up to 128 bytes that follow, from the same
// descriptor.
//
// Progress lines go to standard output, as the device prints them, unless
// SetProgressSink chooses another sink.
//
// With ExtractWhileParsing set, ParseFile also writes the payloads asked
// for in its one pass (see there), and WrittenDestinations() names what it
// opened for the caller to remove when it does not go on.
//
// Every failure returns false and leaves its text in ErrorMessage(); a later
// success does not clear it. No file stays open between calls.
#ifndef VEMO_UPGRADEFILE_UPGRADEFILE_H_
#define VEMO_UPGRADEFILE_UPGRADEFILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ScopedFd.h"
#include "upgradeFile/ByteSink.h"
#include "upgradeFile/InnerFileRecord.h"
#include "upgradeFile/ParseObserver.h"
#include "upgradeFile/ProgressSink.h"
#include "upgradeFile/UpgradeFileInformation.h"

namespace vemo {
namespace upgradeFile {

class InnerFileInformation;
struct Md5State;

class UpgradeFile {
 public:
  UpgradeFile();
  explicit UpgradeFile(const std::string& containerPath);
  UpgradeFile(const UpgradeFile&) = delete;
  UpgradeFile& operator=(const UpgradeFile&) = delete;
  ~UpgradeFile();

  // An empty name parses the stored path; another name replaces it.
  bool ParseFile(const std::string& name);
  bool ParseFile();
  // Parses the open regular file `fd` from its start, for a writer that
  // checks what it wrote through its own descriptor; the descriptor stays
  // open, at an unspecified offset. ExtractFile has no path to read from
  // afterwards and fails.
  bool ParseDescriptor(int fd);

  bool ExtractFile(unsigned int index, const std::string& destination);

  // Makes every later parse also write the payload of inner file `index` to
  // `destination`, in the same pass, as ExtractFile would (the same
  // refusals), with "Bytes to extract N" printed after that inner file's
  // "Bytes to read N". A failure to open or write it fails the parse, and
  // ExtractionFailed() tells so.
  void ExtractWhileParsing(unsigned int index, const std::string& destination);
  // Whether the last parse succeeded and every inner file asked for was
  // there, and so written whole. A successful parse that lacked one leaves
  // "Invalid offset" in ErrorMessage().
  bool ExtractedWhileParsing() const { return extractedAll; }
  bool ExtractionFailed() const { return extractionFailed; }
  // The destinations the last parse opened (and so emptied or created),
  // complete or not, for the caller to remove when it does not go on.
  const std::vector<std::string>& WrittenDestinations() const {
    return written;
  }

  // sink must outlive the parses it is set for; nullptr for none.
  void SetByteSink(ByteSink* sink) { byteSink = sink; }
  // Where the progress lines of later parses and extractions go.
  void SetProgressSink(ProgressSink sink) { progress = sink; }
  // observer must outlive the parses it is set for; nullptr for none.
  void SetObserver(ParseObserver* newObserver) { observer = newObserver; }
  bool DestinationWritten() const { return destinationWritten; }
  // Bytes from the start to the end of the last inner file; 0 unless Valid().
  std::uint32_t SignedSize() const { return signedSize; }

  bool Valid() const { return valid; }
  const std::string& ErrorMessage() const { return errorMessage; }

  // Read-only views for host tools.
  const UpgradeFileInformation& Information() const { return information; }
  std::size_t InnerFileCount() const { return recordCount; }
  // index must be less than InnerFileCount().
  const InnerFileRecord& Record(std::size_t index) const {
    return recordBlocks[index / kBlockRecords][index % kBlockRecords];
  }

 private:
  // Records live in fixed blocks that are never moved or grown, so memory
  // stays at the records' own size (a growing array would hold up to three
  // times that while it copies).
  static constexpr std::size_t kBlockRecords = 1024;

  void AddRecord(const InnerFileRecord& record);

  struct Extraction {
    unsigned int index;
    std::string destination;
  };

  void Reset();
  void Progress(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The steps of a parse, in their order; each fails with errorMessage set.
  // `buffer` holds layout::kChunkSize bytes; *total counts the bytes read.
  bool ParseOpen(int fd, const struct stat& st);
  bool ReadContainerHeader(int fd, unsigned char* buffer);
  bool ParseInnerFile(int fd, const struct stat& container, std::uint64_t index,
                      unsigned char* buffer, base::ScopedFd* out,
                      std::uint64_t* total);
  bool ReadInnerHeader(int fd, unsigned char* buffer,
                       InnerFileInformation* inner, Md5State* state,
                       std::uint64_t* total);
  // Writes to `out` (-1 for none), named `destination` in its errors.
  bool ReadPayload(int fd, unsigned char* buffer, std::uint32_t size,
                   Md5State* state, int out, const std::string* destination,
                   std::uint64_t* total);
  bool EndParse(int fd, unsigned char* buffer, std::uint64_t total);
  const std::string* DestinationOf(std::uint64_t index) const;
  void NoteMissingExtractions();

  std::string path;
  UpgradeFileInformation information;
  std::vector<std::unique_ptr<InnerFileRecord[]>> recordBlocks;
  std::size_t recordCount = 0;
  ByteSink* byteSink = nullptr;
  ParseObserver* observer = nullptr;
  ProgressSink progress = ProgressToStandardOutput;
  bool destinationWritten = false;
  std::uint32_t signedSize = 0;
  std::vector<Extraction> extractions;
  std::vector<std::string> written;
  bool extractionFailed = false;
  bool extractedAll = false;
  bool valid = false;
  std::string errorMessage;
};

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_UPGRADEFILE_H_
