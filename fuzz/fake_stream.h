// A Stream for the fuzz targets that read from a peer: its reads deliver a
// fixed byte string in chunks of scripted sizes, then fail as a closed
// stream or as a passed deadline; its writes succeed and are kept. It
// records the deadlines last set. One thread only.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fix/transport/stream.h"

namespace fuzz {

class FakeStream final : public fix::Stream {
 public:
  // The chunk sizes are used in turn, over and over; 0 stands for as much as
  // the read asks for.
  FakeStream(std::string input, std::vector<size_t> chunkSizes, fix::Error::Kind end)
      : input_(std::move(input)), chunks_(std::move(chunkSizes)), end_(end) {}

  fix::Result<size_t> read(std::span<char> buf) override {
    if (closed_) return fix::fail(fix::Error("use of closed stream", fix::Error::Kind::kClosed));
    if (pos_ == input_.size()) {
      return fix::fail(fix::Error(end_ == fix::Error::Kind::kClosed ? "EOF" : "i/o timeout", end_));
    }
    size_t n = std::min(buf.size(), input_.size() - pos_);
    if (!chunks_.empty()) {
      const size_t chunk = chunks_[next_++ % chunks_.size()];
      if (chunk > 0) n = std::min(n, chunk);
    }
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  fix::Result<void> write(std::string_view data) override {
    if (closed_) return fix::fail(fix::Error("use of closed stream", fix::Error::Kind::kClosed));
    written_.append(data);
    return {};
  }

  void setReadDeadline(fix::Deadline d) override { readDeadline_ = d; }
  void setWriteDeadline(fix::Deadline d) override { writeDeadline_ = d; }
  void close() override { closed_ = true; }
  void setBusyPoll(bool) override {}

  const std::string& input() const { return input_; }
  size_t consumed() const { return pos_; }  // bytes delivered so far
  const std::string& written() const { return written_; }
  bool hasDeadline() const { return readDeadline_.has_value() || writeDeadline_.has_value(); }

 private:
  const std::string input_;
  const std::vector<size_t> chunks_;
  const fix::Error::Kind end_;
  size_t pos_ = 0;
  size_t next_ = 0;
  bool closed_ = false;
  std::string written_;
  fix::Deadline readDeadline_;
  fix::Deadline writeDeadline_;
};

// Builds the stream from a fuzz input. The script sits at the end, so that
// seeds stay readable: the last byte chooses how the stream ends (even: closed,
// odd: a passed deadline), the byte before it the number of chunk sizes
// (1 + value % 8), and the bytes before that the sizes, first size last. The
// rest, from the front, is what the reads deliver.
inline FakeStream streamFromInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto end = in.ConsumeBool() ? fix::Error::Kind::kTimeout : fix::Error::Kind::kClosed;
  std::vector<size_t> chunks(in.ConsumeIntegralInRange<size_t>(1, 8));
  for (auto& c : chunks) c = in.ConsumeIntegral<uint8_t>();
  return FakeStream(in.ConsumeRemainingBytesAsString(), std::move(chunks), end);
}

}  // namespace fuzz
