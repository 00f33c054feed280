/*
 * Turns a value into bytes and back by passing a visitor to Fields: Writer appends each field to a
 * string, Reader consumes them in the same order. The bytes carry no names or types, so the two
 * visitors must treat every type alike. Decoding fills a fresh value and replaces the caller's
 * only after the whole message has been read.
 */
#include "sim/ResultCodec.h"

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/WireFields.h"

namespace vemo {
namespace sim {

namespace {

class Writer {
 public:
  void operator()(const std::string& text) {
    Number(text.size());
    bytes_ += text;
  }
  void operator()(std::chrono::milliseconds elapsed) {
    (*this)(static_cast<std::int64_t>(elapsed.count()));
  }
  // Numbers, flags and enumerations. A signed value is widened with its
  // sign first, so that -5 comes back as -5 in any width.
  template <typename T>
  std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>> operator()(
      T value) {
    if constexpr (std::is_enum_v<T>) {
      Number(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_signed_v<T>) {
      Number(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    } else {
      Number(static_cast<std::uint64_t>(value));
    }
  }
  template <typename Item>
  void operator()(const std::vector<Item>& items) {
    Number(items.size());
    for (const Item& item : items) {
      if constexpr (std::is_same_v<Item, std::string>) {
        (*this)(item);
      } else {
        // A struct item is walked with this same visitor, so its fields follow inline without a
        // length or marker of their own.
        Fields(item, *this);
      }
    }
  }
  std::string Take() { return std::move(bytes_); }

 private:
  // Emits the low byte first whatever the host's byte order: 258 becomes 02 01 and six zero bytes.
  void Number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      bytes_ += static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }

  std::string bytes_;
};

// Every read checks the remaining length, so a short or corrupt message
// fails instead of reading past its end; Ok() tells at the end.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  void operator()(std::string& text) {
    const std::uint64_t size = Number();
    // Compares with the bytes left instead of adding size to pos_, since a huge size could wrap
    // that sum around. pos_ never passes the end, so the subtraction cannot underflow.
    if (!ok_ || bytes_.size() - pos_ < size) {
      ok_ = false;
      return;
    }
    text = bytes_.substr(pos_, static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
  }
  void operator()(std::chrono::milliseconds& elapsed) {
    elapsed = std::chrono::milliseconds(static_cast<std::int64_t>(Number()));
  }
  template <typename T>
  std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>> operator()(
      T& value) {
    const std::uint64_t number = Number();
    if constexpr (std::is_same_v<T, bool>) {
      value = number != 0;
    } else if constexpr (std::is_signed_v<T>) {
      value = static_cast<T>(static_cast<std::int64_t>(number));
    } else {
      value = static_cast<T>(number);
    }
  }
  template <typename Item>
  void operator()(std::vector<Item>& items) {
    items.clear();
    // A list length is bounded by what is left, so that a corrupt count
    // cannot make the reader allocate without end.
    std::uint64_t count = Number();
    if (count > bytes_.size() - pos_) ok_ = false;
    // ok_ is tested again before each item, so the first one that runs short ends the loop. The
    // partial list stays in the value being decoded, which Decode then discards.
    for (; ok_ && count > 0; --count) {
      items.emplace_back();
      if constexpr (std::is_same_v<Item, std::string>) {
        (*this)(items.back());
      } else {
        Fields(items.back(), *this);
      }
    }
  }
  // Bytes left over count as failure too, so a message with anything appended is rejected.
  bool Ok() const { return ok_ && pos_ == bytes_.size(); }

 private:
  std::uint64_t Number() {
    // Failure is sticky: once ok_ is false, every later number reads as 0 and pos_ stays put.
    // Fields can therefore run to its end without checking for errors.
    if (!ok_ || bytes_.size() - pos_ < 8) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      // Without the step through unsigned char, a byte such as 0xff would be sign-extended where
      // char is signed and overwrite the higher bytes.
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])}
               << (8 * i);
    }
    pos_ += 8;
    return value;
  }

  // Held by reference, so the message must outlive the reader.
  const std::string& bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

template <typename Value>
std::string Encode(const Value& value) {
  Writer writer;
  Fields(value, writer);
  return writer.Take();
}

template <typename Value>
bool Decode(const std::string& bytes, Value* value) {
  Reader reader(bytes);
  Value decoded;
  Fields(decoded, reader);
  if (!reader.Ok()) return false;
  *value = std::move(decoded);
  return true;
}

}  // namespace

std::string EncodeResult(const Result& result) { return Encode(result); }

std::string EncodeInitReport(const InitReport& report) {
  return Encode(report);
}

bool DecodeResult(const std::string& bytes, Result* result) {
  return Decode(bytes, result);
}

bool DecodeInitReport(const std::string& bytes, InitReport* report) {
  return Decode(bytes, report);
}

}  // namespace sim
}  // namespace vemo
