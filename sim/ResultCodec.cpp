#include "sim/ResultCodec.h"

#include <cstdint>

namespace vemo {
namespace sim {

namespace {

class Writer {
 public:
  void Number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      bytes_ += static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }
  void Signed(std::int64_t value) { Number(static_cast<std::uint64_t>(value)); }
  void Text(const std::string& text) {
    Number(text.size());
    bytes_ += text;
  }
  void Texts(const std::vector<std::string>& texts) {
    Number(texts.size());
    for (const std::string& text : texts) Text(text);
  }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Every read checks the remaining length, so a short or corrupt message
// fails instead of reading past its end; Ok() tells at the end.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  std::uint64_t Number() {
    if (bytes_.size() - pos_ < 8) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])}
               << (8 * i);
    }
    pos_ += 8;
    return value;
  }
  std::int64_t Signed() { return static_cast<std::int64_t>(Number()); }
  int Int() { return static_cast<int>(Signed()); }
  unsigned int Unsigned() { return static_cast<unsigned int>(Number()); }
  bool Bool() { return Number() != 0; }
  std::string Text() {
    std::uint64_t size = Number();
    if (!ok_ || bytes_.size() - pos_ < size) {
      ok_ = false;
      return std::string();
    }
    std::string text = bytes_.substr(pos_, static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    return text;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (std::uint64_t n = Count(); ok_ && n > 0; --n) texts.push_back(Text());
    return texts;
  }
  // A list length, bounded by what is left so a corrupt count cannot make
  // the caller allocate without end.
  std::uint64_t Count() {
    std::uint64_t n = Number();
    if (n > bytes_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    return n;
  }
  bool Failed() const { return !ok_; }
  bool Ok() const { return ok_ && pos_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

void PutTree(Writer& w, const std::vector<TreeEntry>& tree) {
  w.Number(tree.size());
  for (const TreeEntry& e : tree) {
    w.Text(e.path);
    w.Number(static_cast<std::uint64_t>(e.kind));
    w.Number(e.size);
    w.Number(e.mode);
    w.Number(e.uid);
    w.Signed(e.mtime);
    w.Number(e.nlink);
    w.Number(e.hash);
    w.Text(e.target);
  }
}

std::vector<TreeEntry> GetTree(Reader& r) {
  std::vector<TreeEntry> tree;
  for (std::uint64_t n = r.Count(); n > 0 && !r.Failed(); --n) {
    TreeEntry e;
    e.path = r.Text();
    e.kind = static_cast<TreeEntry::Kind>(r.Number() & 3);
    e.size = r.Number();
    e.mode = r.Unsigned();
    e.uid = r.Unsigned();
    e.mtime = r.Signed();
    e.nlink = r.Number();
    e.hash = r.Number();
    e.target = r.Text();
    tree.push_back(std::move(e));
  }
  return tree;
}

}  // namespace

std::string EncodeResult(const Result& result) {
  Writer w;
  w.Number(result.timedOut);
  w.Number(result.exited);
  w.Signed(result.exitStatus);
  w.Signed(result.termSignal);
  w.Signed(result.elapsed.count());
  w.Number(result.syslog.size());
  for (const SyslogLine& line : result.syslog) {
    w.Signed(line.facility);
    w.Signed(line.priority);
    w.Text(line.ident);
    w.Text(line.text);
  }
  w.Text(result.out);
  w.Text(result.err);
  PutTree(w, result.before);
  PutTree(w, result.after);
  w.Texts(result.created);
  w.Texts(result.changed);
  w.Texts(result.deleted);
  w.Number(result.rootFreeBefore);
  w.Number(result.rootFreeAfter);
  w.Texts(result.ramDiskOrder);
  w.Number(result.ramDiskMounts.size());
  for (const MountEntry& mount : result.ramDiskMounts) {
    w.Text(mount.fstype);
    w.Text(mount.source);
    w.Text(mount.options);
  }
  w.Number(result.ramDiskSize);
  w.Texts(result.watchdogCalls);
  w.Signed(result.sigintCount);
  w.Number(result.feederStarted);
  w.Number(result.feederAlive);
  w.Number(result.serviceManagerAlive);
  w.Texts(result.stillRunning);
  w.Text(result.syscallTrace);
  return w.Take();
}

bool DecodeResult(const std::string& bytes, Result* result) {
  Reader r(bytes);
  Result decoded;
  decoded.timedOut = r.Bool();
  decoded.exited = r.Bool();
  decoded.exitStatus = r.Int();
  decoded.termSignal = r.Int();
  decoded.elapsed = std::chrono::milliseconds(r.Signed());
  for (std::uint64_t n = r.Count(); n > 0 && !r.Failed(); --n) {
    SyslogLine line;
    line.facility = r.Int();
    line.priority = r.Int();
    line.ident = r.Text();
    line.text = r.Text();
    decoded.syslog.push_back(std::move(line));
  }
  decoded.out = r.Text();
  decoded.err = r.Text();
  decoded.before = GetTree(r);
  decoded.after = GetTree(r);
  decoded.created = r.Texts();
  decoded.changed = r.Texts();
  decoded.deleted = r.Texts();
  decoded.rootFreeBefore = r.Number();
  decoded.rootFreeAfter = r.Number();
  decoded.ramDiskOrder = r.Texts();
  for (std::uint64_t n = r.Count(); n > 0 && !r.Failed(); --n) {
    MountEntry mount;
    mount.fstype = r.Text();
    mount.source = r.Text();
    mount.options = r.Text();
    decoded.ramDiskMounts.push_back(std::move(mount));
  }
  decoded.ramDiskSize = r.Number();
  decoded.watchdogCalls = r.Texts();
  decoded.sigintCount = r.Int();
  decoded.feederStarted = r.Bool();
  decoded.feederAlive = r.Bool();
  decoded.serviceManagerAlive = r.Bool();
  decoded.stillRunning = r.Texts();
  decoded.syscallTrace = r.Text();
  if (!r.Ok()) return false;
  *result = std::move(decoded);
  return true;
}

}  // namespace sim
}  // namespace vemo
