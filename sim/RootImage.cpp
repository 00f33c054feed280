/*
 * Reads a tar archive of a root file system, checks its entries against path rules and size
 * limits, and either only surveys it or lays it out under a directory descriptor. Both public
 * functions run the same ImageReader pass, and a root descriptor of -1 makes it a survey. Read
 * loops over the headers, Entry judges each one and hands it to the Make methods, and these reach
 * their folder through OpenParent, never by a full path. The summary holds the running totals that
 * the limits are compared with. The first error ends the pass, and what was made before it stays
 * in the tree.
 */
#include "sim/RootImage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace sim {

using base::ScopedFd;
using base::SysError;

namespace {

// The unit in which file sizes are charged against the byte limit.
constexpr std::uint64_t kPageSize = 4096;

// Rounds up to whole pages: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192. The caller passes a
// size that came from a signed 64-bit number, so the addition cannot wrap.
std::uint64_t Pages(std::uint64_t size) {
  return (size + kPageSize - 1) / kPageSize * kPageSize;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// The device path of an entry's name, as its components: "./bin/sh" and
// "bin//sh" are {"bin", "sh"}. False for a name that climbs ("..") or
// starts at "/", which a container runtime refuses too, and for one no
// file system could hold.
bool Components(const char* name, std::vector<std::string>* parts) {
  if (name == nullptr || name[0] == '/' || std::strlen(name) >= PATH_MAX) {
    return false;
  }
  parts->clear();
  const std::string text(name);
  std::string::size_type start = 0;
  // "<=" lets the last part through, and start then becomes size + 1 and ends the loop. "bin//sh"
  // gives "bin", then an empty part that is skipped, then "sh". "./" gives no parts and still
  // returns true, which callers must handle as the root itself.
  while (start <= text.size()) {
    std::string::size_type slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Parts found before this one stay in *parts, so the list means nothing after a false return.
    if (part == ".." || part.size() > NAME_MAX) return false;
    parts->push_back(part);
  }
  return true;
}

// For messages and the summary only: {"bin", "sh"} gives "/bin/sh". The file calls work on the
// components instead.
std::string DevicePath(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

// Names the kinds that are noted in the summary instead of being made; nullptr means that the type
// needs further checks.
const char* KindName(mode_t type) {
  switch (type) {
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFSOCK:
      return "socket";
    default:
      return nullptr;
  }
}

// One pass over an archive: checks each entry and, with a tree to make it
// in, makes it there.
class ImageReader {
 public:
  // The root descriptor and the summary are borrowed, so both must outlive the pass.
  ImageReader(const std::string& name, const RootImageLimits& limits,
              int rootFd, std::uint32_t mappedIds, RootImageSummary* summary)
      : name_(name),
        limits_(limits),
        rootFd_(rootFd),
        mappedIds_(mappedIds),
        summary_(summary) {}

  // Resets the summary, then handles entries in archive order until the end or the first error.
  // The descriptor must be seekable, so a pipe is refused.
  bool Read(int fd, std::string* error) {
    *summary_ = RootImageSummary();
    // The caller's descriptor may have been read before; libarchive reads
    // on from wherever its offset is.
    ScopedFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) {
      *error = SysError("duplicate the descriptor of the root image " + name_);
      return false;
    }
    // A duplicate shares its offset with the original, so this moves the caller's offset too. It
    // is what lets a survey and an extraction run one after the other on the same descriptor.
    if (lseek(own.get(), 0, SEEK_SET) < 0) {
      *error = SysError("seek to the start of the root image " + name_);
      return false;
    }
    // Declared after the descriptor, so it is freed first, while the descriptor it reads from is
    // still open.
    Archive a(archive_read_new());
    if (!a) {
      *error = "cannot start reading the root image " + name_;
      return false;
    }
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_filter_bzip2(a.get());
    if (archive_read_open_fd(a.get(), own.get(), 65536) != ARCHIVE_OK) {
      *error = "the root image " + name_ +
               " is not a tar archive (plain, gzip, xz, zstd or bzip2): " +
               ArchiveText(a.get());
      return false;
    }
    for (;;) {
      archive_entry* entry = nullptr;
      const int status = archive_read_next_header(a.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      // Statuses from ARCHIVE_WARN upwards still deliver a usable entry; only the worse ones end
      // the pass.
      if (status < ARCHIVE_WARN) {
        *error = "cannot read the root image " + name_ + " after " +
                 std::to_string(summary_->entries) +
                 " entries: " + ArchiveText(a.get());
        return false;
      }
      // Entry may leave the file data unread, as a survey does: the next header call skips it.
      if (!Entry(a.get(), entry, error)) return false;
    }
    return true;
  }

 private:
  static std::string ArchiveText(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
  }

  // Only builds the message; the caller stores it and returns false.
  std::string Refuse(const std::string& path, const std::string& why) const {
    return "the root image " + name_ + " is refused: its entry \"" + path +
           "\" " + why;
  }

  // Judges one entry and, when extracting, makes it. Checks that need no tree come first, so a
  // survey reports them as well; conflicts between entries, such as a path through a link, show
  // only in an extraction.
  bool Entry(archive* a, archive_entry* entry, std::string* error) {
    const char* rawName = archive_entry_pathname(entry);
    const std::string shown = rawName != nullptr ? rawName : "";
    // Counted before the test, so exactly limits_.entries entries pass and the next one fails. The
    // archive's "./" and device nodes count too.
    if (++summary_->entries > limits_.entries) {
      *error = "the root image " + name_ + " has more than " +
               std::to_string(limits_.entries) +
               " entries, the most a root of this size takes (see the root "
               "size)";
      return false;
    }
    std::vector<std::string> parts;
    if (!Components(rawName, &parts)) {
      *error = Refuse(shown,
                      "leads outside the tree (an absolute path or "
                      "\"..\")");
      return false;
    }
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts.empty()) {
      // The archive's "./": the tree's own top, which the device has.
      if (type != AE_IFDIR || hardlink != nullptr) {
        *error = Refuse(shown,
                        "names the root as something else than a "
                        "directory");
        return false;
      }
      // The owner and mode that the archive gives for the top are not applied.
      return true;
    }
    const std::string path = DevicePath(parts);
    // Handled ahead of the type and size checks, so a hard link is not charged against the byte
    // limit: it adds a name, not contents.
    if (hardlink != nullptr) {
      std::vector<std::string> target;
      if (!Components(hardlink, &target) || target.empty()) {
        *error = Refuse(path, std::string("is a hard link to \"") + hardlink +
                                  "\", outside the tree");
        return false;
      }
      // A survey checks only the form of the two names; whether the target exists is known only
      // with a tree.
      return rootFd_ < 0 || MakeHardLink(parts, target, path, hardlink, error);
    }
    if (const char* kind = KindName(type)) {
      summary_->notCreated.push_back(std::string(kind) + " " + path);
      return true;
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      *error = Refuse(path, "is of a type no file system has");
      return false;
    }
    std::uint64_t size = 0;
    if (type == AE_IFREG) {
      const la_int64_t declared = archive_entry_size(entry);
      // A missing or negative size becomes 0, and MakeFile then refuses any data the entry
      // carries.
      size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
      // Cannot wrap: bytes grows only by amounts that fit into what was left. With a limit of
      // 8192, a file of 1 byte and one of 4096 use it up; another 1-byte file is refused, while an
      // empty one still passes. A file that a later entry replaces is not credited back.
      const std::uint64_t left = limits_.bytes - summary_->bytes;
      if (Pages(size) > left) {
        *error =
            Refuse(path, "is " + std::to_string(size) + " bytes, and only " +
                             std::to_string(left) + " of the root's " +
                             std::to_string(limits_.bytes) +
                             " are left for it (see the root size)");
        return false;
      }
      summary_->bytes += Pages(size);
    }
    const std::uint32_t uid = static_cast<std::uint32_t>(
        archive_entry_uid(entry) >= 0 ? archive_entry_uid(entry) : 0);
    const std::uint32_t gid = static_cast<std::uint32_t>(
        archive_entry_gid(entry) >= 0 ? archive_entry_gid(entry) : 0);
    // The survey ends here, so ownersRemapped is counted only by an extraction.
    if (rootFd_ < 0) return true;
    Owner owner = {uid, gid};
    // Mapped ids are 0 to mappedIds_-1. One id outside that range sends both to device root: with
    // 65536 mapped, 1000:70000 becomes 0:0.
    if (uid >= mappedIds_ || gid >= mappedIds_) {
      owner = {0, 0};
      ++summary_->ownersRemapped;
    }
    // Keeps the set-id and sticky bits along with the permissions.
    const unsigned int mode = archive_entry_perm(entry) & 07777;
    ScopedFd parent;
    if (!OpenParent(parts, path, true, &parent, error)) return false;
    const std::string& leaf = parts.back();
    // Goes ahead of ClearLeaf, which refuses an existing directory: a directory listed twice is
    // allowed and takes the later owner and mode.
    if (type == AE_IFDIR)
      return MakeDirectory(parent.get(), leaf, path, mode, owner, error);
    if (!ClearLeaf(parent.get(), leaf, path, error)) return false;
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || *target == '\0') {
        *error = Refuse(path, "is a symbolic link without a target");
        return false;
      }
      // The target is stored as it stands, even when absolute or with "..", because later entries
      // are never made through a link.
      if (symlinkat(target, parent.get(), leaf.c_str()) != 0) {
        *error = SysError("make the link " + path + " of the root image");
        return false;
      }
      // AT_SYMLINK_NOFOLLOW sets the owner of the link itself; without it the call would act on
      // whatever the link points at.
      if (fchownat(parent.get(), leaf.c_str(), owner.uid, owner.gid,
                   AT_SYMLINK_NOFOLLOW) != 0) {
        *error = SysError("set the owner of " + path + " of the root image");
        return false;
      }
      return true;
    }
    // The -1 tells MakeFile to leave the file's time alone when the archive gives none.
    return MakeFile(a, parent.get(), leaf, path, size, mode, owner,
                    archive_entry_mtime_is_set(entry) != 0
                        ? archive_entry_mtime(entry)
                        : -1,
                    error);
  }

  // Ids as the device sees them, already brought into the mapped range.
  struct Owner {
    std::uint32_t uid;
    std::uint32_t gid;
  };

  // The directory that holds parts.back(), reached one component at a time
  // with O_NOFOLLOW, so that neither a link the archive made nor a file
  // stands in for a directory. A missing directory is made (archives often
  // leave out their parents) when `make` is set.
  bool OpenParent(const std::vector<std::string>& parts,
                  const std::string& path, bool make, ScopedFd* parent,
                  std::string* error) {
    // A duplicate, because each step of the walk closes the directory it leaves, and rootFd_ must
    // stay open for the next entry. For a name of one component the loop does not run and this
    // duplicate is the result.
    ScopedFd dir(fcntl(rootFd_, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) {
      *error = SysError("duplicate the descriptor of the device's \"/\"");
      return false;
    }
    std::string reached;
    // Stops before the last component: for {"usr", "bin", "sh"} it opens "usr" and then "bin".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      reached += "/" + parts[i];
      const char* part = parts[i].c_str();
      int next = openat(dir.get(), part,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && make) {
        // The folder keeps this provisional mode and the caller's ownership unless a later entry
        // of the archive names it, which MakeDirectory then applies.
        if (mkdirat(dir.get(), part, 0755) != 0 && errno != EEXIST) {
          *error =
              SysError("make the folder " + reached + " of the root image");
          return false;
        }
        next = openat(dir.get(), part,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // errno is still that of the last openat. With these flags a symbolic link or a file in
        // the folder's place shows up as one of these two errors.
        if (errno == ELOOP || errno == ENOTDIR) {
          *error = Refuse(path, "leads through " + reached +
                                    ", which is not a directory (a link "
                                    "the image made is never followed)");
        } else if (errno == ENOENT) {
          *error = Refuse(path, "needs " + reached +
                                    ", which the image has not made before it");
        } else {
          *error =
              SysError("open the folder " + reached + " of the root image");
        }
        return false;
      }
      // Closes the previous directory, which is no longer needed once the next one is open.
      dir.reset(next);
    }
    *parent = std::move(dir);
    return true;
  }

  // A later entry replaces an earlier one, as tar does, but never a
  // directory with what it holds.
  bool ClearLeaf(int parent, const std::string& leaf, const std::string& path,
                 std::string* error) {
    struct stat st;
    // The name itself is examined, so a dangling link counts as present and is removed like a
    // file.
    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      *error = SysError("look at " + path + " of the root image");
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *error = Refuse(path, "replaces a directory the image made before it");
      return false;
    }
    // Removes one name only: a file that has other hard links keeps its contents under them.
    if (unlinkat(parent, leaf.c_str(), 0) != 0) {
      *error = SysError("replace " + path + " of the root image");
      return false;
    }
    return true;
  }

  // The directory stays at 0700 until its owner and mode are set. EEXIST is accepted because the
  // folder may come from OpenParent or an earlier entry; the openat below then tells whether it
  // really is a directory.
  bool MakeDirectory(int parent, const std::string& leaf,
                     const std::string& path, unsigned int mode, Owner owner,
                     std::string* error) {
    if (mkdirat(parent, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = SysError("make the folder " + path + " of the root image");
      return false;
    }
    ScopedFd dir(openat(parent, leaf.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) {
        *error = Refuse(path,
                        "is a directory where the image made another "
                        "object before it");
      } else {
        *error = SysError("open the folder " + path + " of the root image");
      }
      return false;
    }
    return SetOwnerAndMode(dir.get(), path, owner, mode, error);
  }

  // Works on the open descriptor, so the change lands on the very object that was just made or
  // opened.
  bool SetOwnerAndMode(int fd, const std::string& path, Owner owner,
                       unsigned int mode, std::string* error) {
    if (fchown(fd, owner.uid, owner.gid) != 0) {
      *error = SysError("set the owner of " + path + " of the root image");
      return false;
    }
    // After the owner: a change of owner clears the set-id bits.
    if (fchmod(fd, mode) != 0) {
      *error = SysError("set the mode of " + path + " of the root image");
      return false;
    }
    return true;
  }

  // The file's data blocks at their offsets: what lies between them stays
  // a hole, so a sparse file costs only the bytes it has. libarchive's
  // offsets are checked against the declared size, which the limit took.
  bool MakeFile(archive* a, int parent, const std::string& leaf,
                const std::string& path, std::uint64_t size, unsigned int mode,
                Owner owner, time_t mtime, std::string* error) {
    // O_EXCL relies on ClearLeaf having removed an earlier entry of this name. The file stays
    // private at 0600 until its contents are complete.
    ScopedFd out(openat(parent, leaf.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (!out.valid()) {
      *error = SysError("create " + path + " of the root image");
      return false;
    }
    for (;;) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      // The block belongs to libarchive and is valid only until the next read, so it is written
      // out in full before the loop goes round.
      const int status = archive_read_data_block(a, &block, &length, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) {
        *error = "cannot read " + path + " of the root image " + name_ + ": " +
                 ArchiveText(a);
        return false;
      }
      // The offset is compared first so that the subtraction cannot wrap. For a declared size of
      // 10, offset 8 with 2 bytes passes and with 3 bytes is refused.
      if (offset < 0 || static_cast<std::uint64_t>(offset) > size ||
          length > size - static_cast<std::uint64_t>(offset)) {
        *error = Refuse(
            path, "holds more bytes than its declared " + std::to_string(size));
        return false;
      }
      const char* bytes = static_cast<const char*>(block);
      std::uint64_t at = static_cast<std::uint64_t>(offset);
      while (length > 0) {
        // pwrite may take only part of the block; the loop then goes on with the rest at the
        // advanced position. Writing at explicit offsets is what leaves the gaps unwritten.
        const ssize_t n =
            pwrite(out.get(), bytes, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          *error = SysError("write " + path + " of the root image");
          return false;
        }
        bytes += n;
        at += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
      }
    }
    // Needed when the file ends in a hole: with data up to 4096 and a declared size of 8192, the
    // writes alone would leave the file 4096 bytes long.
    if (ftruncate(out.get(), static_cast<off_t>(size)) != 0) {
      *error = SysError("set the size of " + path + " of the root image");
      return false;
    }
    // After the data, because writing to a file can clear its set-id bits.
    if (!SetOwnerAndMode(out.get(), path, owner, mode, error)) return false;
    // Comes last, since the writes and ftruncate above set the modification time to now. The
    // access time gets the same value, in whole seconds.
    if (mtime >= 0) {
      struct timespec times[2];
      times[0].tv_sec = mtime;
      times[0].tv_nsec = 0;
      times[1] = times[0];
      if (futimens(out.get(), times) != 0) {
        *error = SysError("set the time of " + path + " of the root image");
        return false;
      }
    }
    return true;
  }

  // Checks the target before it touches the new name, so a bad link does not remove what an
  // earlier entry made there.
  bool MakeHardLink(const std::vector<std::string>& parts,
                    const std::vector<std::string>& target,
                    const std::string& path, const char* shownTarget,
                    std::string* error) {
    ScopedFd targetParent;
    // Nothing is created on the way to the target: a missing folder means the archive has not made
    // the file yet, and the entry is refused.
    if (!OpenParent(target, path, false, &targetParent, error)) return false;
    struct stat st;
    if (fstatat(targetParent.get(), target.back().c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
      *error = Refuse(path, std::string("is a hard link to \"") + shownTarget +
                                "\", which is no file the image made before "
                                "it");
      return false;
    }
    ScopedFd parent;
    // On the new name's side missing folders are made, as for any other entry.
    if (!OpenParent(parts, path, true, &parent, error) ||
        !ClearLeaf(parent.get(), parts.back(), path, error)) {
      return false;
    }
    // Flags 0: a link to a symbolic link is a second name of the link
    // itself, never of what it points at.
    if (linkat(targetParent.get(), target.back().c_str(), parent.get(),
               parts.back().c_str(), 0) != 0) {
      *error = SysError("link " + path + " of the root image");
      return false;
    }
    return true;
  }

  const std::string name_;
  const RootImageLimits limits_;
  const int rootFd_;  // -1: only survey
  const std::uint32_t mappedIds_;
  RootImageSummary* const summary_;
};

}  // namespace

// Allows one entry per 1024 bytes of root: 1 MiB gives 1024 entries. A size below 1024 gives 0,
// which refuses even the first entry.
RootImageLimits RootImageLimits::ForRoot(std::uint64_t rootSize) {
  RootImageLimits limits;
  limits.bytes = rootSize;
  limits.entries = rootSize / 1024;
  return limits;
}

bool SurveyRootImage(int fd, const std::string& name,
                     const RootImageLimits& limits, RootImageSummary* summary,
                     std::string* error) {
  // The 0 for mapped ids is never compared with anything, as a survey leaves Entry before the
  // owner check.
  return ImageReader(name, limits, -1, 0, summary).Read(fd, error);
}

bool ExtractRootImage(int fd, const std::string& name, int rootFd,
                      const RootImageLimits& limits, std::uint32_t mappedIds,
                      RootImageSummary* summary, std::string* error) {
  // Without this test a negative descriptor would turn the extraction into a survey that reports
  // success and makes nothing. The summary is left as it was.
  if (rootFd < 0) {
    *error = "no tree to lay the root image " + name + " out in";
    return false;
  }
  return ImageReader(name, limits, rootFd, mappedIds, summary).Read(fd, error);
}

}  // namespace sim
}  // namespace vemo
