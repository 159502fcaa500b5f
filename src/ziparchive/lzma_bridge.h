// The LZMA SDK behind two small classes, so that the SDK's C headers stay
// out of the library's headers. The encoder bridge runs the SDK encoder,
// which pulls its input through a read callback, on a thread of its own and
// hands each input buffer back and forth with the producing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ziparchive::detail {

// The largest dictionary a decoder reserves: what the SDK's highest level
// uses (64 MiB).
inline constexpr std::uint32_t kMaxLzmaDictionary = 1u << 26;

// Owned by one producer thread; the encoder thread is internal.
class lzma_encoder_bridge {
 public:
  // Receives encoded bytes; returns how many were written (fewer stops the
  // SDK with a write error).
  using write_fn = std::function<std::size_t(const char*, std::size_t)>;

  lzma_encoder_bridge();
  ~lzma_encoder_bridge();  // ends a running encoding without writing more
  lzma_encoder_bridge(const lzma_encoder_bridge&) = delete;
  lzma_encoder_bridge& operator=(const lzma_encoder_bridge&) = delete;

  // Writes the 9-byte zip LZMA header (09 16 05 00 + 5 property bytes) in one
  // write, starts the encoder thread and waits for its first input request.
  void start(int level, bool multithreaded, write_fn write);
  // Hands the first n bytes of the published buffer to the encoder; n below
  // the buffer's size ends the data. Returns when the next buffer is
  // published or the encoder is done.
  void push_chunk(std::size_t n);
  // Ends the data if needed, joins the encoder thread and frees the SDK
  // encoder (a new one is made at the next start).
  void finish();

  // The buffer the SDK last asked to have filled; null when there is none
  // (before start, after the data ended, or when the SDK gave up).
  char* chunk_begin();
  char* chunk_end();
  bool started() const { return started_; }
  std::uint32_t total_in() const { return total_in_.load(); }
  std::uint32_t total_out() const { return total_out_.load(); }

  // SDK callbacks (on the encoder thread).
  std::size_t OnRead(void* buffer, std::size_t size);
  std::size_t OnWrite(const void* data, std::size_t size);

 private:
  void StopThread();
  void DestroyHandle();

  void* handle_ = nullptr;
  write_fn write_;
  bool started_ = false;
  std::atomic<std::uint32_t> total_in_{0};
  std::atomic<std::uint32_t> total_out_{0};
  std::atomic<bool> aborting_{false};

  std::mutex handover_mutex_;              // guards the hand-over state below
  std::condition_variable handover_cv_;    // both sides wait on it with a predicate
  char* published_ = nullptr;
  std::size_t published_size_ = 0;
  bool input_requested_ = false;
  bool encoder_done_ = false;
  bool finished_ = false;

  std::thread encoder_thread_;  // joined by finish(), start() and the destructor
};

// The SDK decoder state for one stream.
class lzma_decoder_state {
 public:
  lzma_decoder_state() = default;
  ~lzma_decoder_state();
  lzma_decoder_state(const lzma_decoder_state&) = delete;
  lzma_decoder_state& operator=(const lzma_decoder_state&) = delete;

  // Allocates and initialises the decoder from the 5 SDK property bytes for
  // data of at most `data_size` bytes, which bounds the dictionary. False
  // when the SDK refuses the properties or the bounded dictionary is still
  // above kMaxLzmaDictionary.
  bool init(const unsigned char* properties, std::uint32_t data_size);
  void release();
  // Decodes from in[0..*in_len) into out[0..*out_len) in "finish any" mode;
  // on return both lengths hold what was consumed and produced. False on an
  // SDK error. `finished` is set when the stream ended with an end marker.
  bool decode(char* out, std::size_t* out_len, const char* in, std::size_t* in_len, bool* finished);

 private:
  void* state_ = nullptr;
};

}  // namespace ziparchive::detail
