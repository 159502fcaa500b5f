#include "ziparchive/lzma_bridge.h"

#include <algorithm>
#include <new>

#include "ziparchive/coder_memory.h"

extern "C" {
#include "LzmaDec.h"
#include "LzmaEnc.h"
}

namespace ziparchive::detail {
namespace {

void* SdkAlloc(void*, size_t size) { return size == 0 ? nullptr : CoderAlloc(size); }
void SdkFree(void*, void* address) { CoderFree(address); }
ISzAlloc g_sdk_alloc = {SdkAlloc, SdkFree};

// The SDK hands the interface pointer back to the callbacks; the bridge is
// found through the struct that starts with that interface.
struct InStreamAdapter {
  ISeqInStream iface;
  lzma_encoder_bridge* bridge;
};
struct OutStreamAdapter {
  ISeqOutStream iface;
  lzma_encoder_bridge* bridge;
};

SRes ReadThunk(void* p, void* buf, size_t* size) {
  *size = static_cast<InStreamAdapter*>(p)->bridge->OnRead(buf, *size);
  return SZ_OK;
}
size_t WriteThunk(void* p, const void* buf, size_t size) {
  return static_cast<OutStreamAdapter*>(p)->bridge->OnWrite(buf, size);
}

// Version of the SDK whose stream format the header announces.
constexpr unsigned char kSdkMajor = 9;
constexpr unsigned char kSdkMinor = 22;

// The SDK's smallest dictionary.
constexpr std::uint32_t kMinDictionary = 1u << 12;

}  // namespace

lzma_encoder_bridge::lzma_encoder_bridge() = default;

lzma_encoder_bridge::~lzma_encoder_bridge() {
  StopThread();
  DestroyHandle();
}

void lzma_encoder_bridge::DestroyHandle() {
  if (handle_ != nullptr) LzmaEnc_Destroy(handle_, &g_sdk_alloc, &g_sdk_alloc);
  handle_ = nullptr;
}

void lzma_encoder_bridge::StopThread() {
  if (!encoder_thread_.joinable()) return;
  {
    // Whatever the encoder thread waits for, it is released: no more input,
    // and its remaining output is refused, so the SDK returns promptly.
    std::lock_guard lock(handover_mutex_);
    aborting_ = true;
    finished_ = true;
    input_requested_ = false;
  }
  handover_cv_.notify_all();
  if (encoder_thread_.get_id() != std::this_thread::get_id()) encoder_thread_.join();
}

void lzma_encoder_bridge::start(int level, bool multithreaded, write_fn write) {
  StopThread();
  {
    std::lock_guard lock(handover_mutex_);
    published_ = nullptr;
    published_size_ = 0;
    input_requested_ = false;
    encoder_done_ = false;
    finished_ = false;
  }
  aborting_ = false;
  total_in_ = 0;
  total_out_ = 0;
  write_ = std::move(write);
  started_ = true;

  // A fresh SDK encoder per encoding keeps no state from an earlier one.
  DestroyHandle();
  handle_ = LzmaEnc_Create(&g_sdk_alloc);
  if (handle_ == nullptr) throw std::bad_alloc();

  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = level;
  // Built single-threaded: the flag is accepted and has no effect.
  props.numThreads = multithreaded ? 2 : 1;
  const bool props_ok = LzmaEnc_SetProps(handle_, &props) == SZ_OK;

  unsigned char header[4 + LZMA_PROPS_SIZE] = {kSdkMajor, kSdkMinor, LZMA_PROPS_SIZE, 0};
  SizeT props_size = LZMA_PROPS_SIZE;
  if (!props_ok || LzmaEnc_WriteProperties(handle_, header + 4, &props_size) != SZ_OK) {
    std::lock_guard lock(handover_mutex_);
    encoder_done_ = true;
    return;
  }
  total_out_ += static_cast<std::uint32_t>(write_(reinterpret_cast<const char*>(header), sizeof header));

  encoder_thread_ = std::thread([this] {
    InStreamAdapter in{{ReadThunk}, this};
    OutStreamAdapter out{{WriteThunk}, this};
    LzmaEnc_Encode(handle_, &out.iface, &in.iface, nullptr, &g_sdk_alloc, &g_sdk_alloc);
    {
      std::lock_guard lock(handover_mutex_);
      encoder_done_ = true;
      published_ = nullptr;
      published_size_ = 0;
    }
    handover_cv_.notify_all();
  });

  std::unique_lock lock(handover_mutex_);
  handover_cv_.wait(lock, [this] { return input_requested_ || encoder_done_; });
}

std::size_t lzma_encoder_bridge::OnRead(void* buffer, std::size_t size) {
  std::unique_lock lock(handover_mutex_);
  const std::uint32_t before = total_in_.load();
  // Once the data has ended the buffer is not handed out again; the request
  // only wakes the producer, which is waiting for this encoding to move on.
  published_ = finished_ ? nullptr : static_cast<char*>(buffer);
  published_size_ = finished_ ? 0 : size;
  input_requested_ = true;
  handover_cv_.notify_all();
  if (!finished_) handover_cv_.wait(lock, [this] { return !input_requested_ || finished_; });
  const std::size_t delivered = aborting_ ? 0 : total_in_.load() - before;
  if (delivered < size) finished_ = true;
  return delivered;
}

std::size_t lzma_encoder_bridge::OnWrite(const void* data, std::size_t size) {
  if (aborting_) return 0;
  const std::size_t written = write_(static_cast<const char*>(data), size);
  total_out_ += static_cast<std::uint32_t>(written);
  return written;
}

void lzma_encoder_bridge::push_chunk(std::size_t n) {
  std::unique_lock lock(handover_mutex_);
  if (!started_ || finished_ || encoder_done_ || !input_requested_) return;
  total_in_ += static_cast<std::uint32_t>(std::min(n, published_size_));
  input_requested_ = false;
  handover_cv_.notify_all();
  handover_cv_.wait(lock, [this] { return input_requested_ || encoder_done_; });
}

void lzma_encoder_bridge::finish() {
  {
    // Joining needs the data to be ended; a finish without a final short
    // push ends it here instead of waiting forever.
    std::lock_guard lock(handover_mutex_);
    if (!finished_ && !encoder_done_) {
      finished_ = true;
      input_requested_ = false;
    }
  }
  handover_cv_.notify_all();
  if (encoder_thread_.joinable() && encoder_thread_.get_id() != std::this_thread::get_id()) {
    encoder_thread_.join();
  }
  // The SDK's match finder holds dictionary-sized buffers until destroyed.
  if (!encoder_thread_.joinable()) DestroyHandle();
  std::lock_guard lock(handover_mutex_);
  published_ = nullptr;
  published_size_ = 0;
}

char* lzma_encoder_bridge::chunk_begin() {
  std::lock_guard lock(handover_mutex_);
  return published_;
}

char* lzma_encoder_bridge::chunk_end() {
  std::lock_guard lock(handover_mutex_);
  return published_ == nullptr ? nullptr : published_ + published_size_;
}

lzma_decoder_state::~lzma_decoder_state() { release(); }

bool lzma_decoder_state::init(const unsigned char* properties, std::uint32_t data_size) {
  release();
  // The dictionary size comes from the data; the SDK reserves that much. No
  // match reaches back further than the data goes, so the data's size bounds
  // it, and past the largest dictionary the SDK's own levels choose an entry
  // is refused rather than reserving up to 4 GiB for it.
  unsigned char bounded[LZMA_PROPS_SIZE];
  std::copy(properties, properties + LZMA_PROPS_SIZE, bounded);
  std::uint32_t dictionary = static_cast<std::uint32_t>(bounded[1]) | (static_cast<std::uint32_t>(bounded[2]) << 8) |
                             (static_cast<std::uint32_t>(bounded[3]) << 16) |
                             (static_cast<std::uint32_t>(bounded[4]) << 24);
  dictionary = std::min(dictionary, std::max(data_size, kMinDictionary));
  if (dictionary > kMaxLzmaDictionary) return false;
  for (int i = 0; i < 4; ++i) bounded[1 + i] = static_cast<unsigned char>(dictionary >> (8 * i));
  auto* state = new CLzmaDec;
  LzmaDec_Construct(state);
  if (LzmaDec_Allocate(state, bounded, LZMA_PROPS_SIZE, &g_sdk_alloc) != SZ_OK) {
    delete state;
    return false;
  }
  LzmaDec_Init(state);
  state_ = state;
  return true;
}

void lzma_decoder_state::release() {
  if (state_ == nullptr) return;
  auto* state = static_cast<CLzmaDec*>(state_);
  LzmaDec_Free(state, &g_sdk_alloc);
  delete state;
  state_ = nullptr;
}

bool lzma_decoder_state::decode(char* out, std::size_t* out_len, const char* in, std::size_t* in_len,
                                bool* finished) {
  *finished = false;
  if (state_ == nullptr) {
    *out_len = *in_len = 0;
    return false;
  }
  SizeT dest_len = *out_len;
  SizeT src_len = *in_len;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes result = LzmaDec_DecodeToBuf(static_cast<CLzmaDec*>(state_), reinterpret_cast<Byte*>(out), &dest_len,
                                          reinterpret_cast<const Byte*>(in), &src_len, LZMA_FINISH_ANY, &status);
  *out_len = dest_len;
  *in_len = src_len;
  *finished = status == LZMA_STATUS_FINISHED_WITH_MARK;
  return result == SZ_OK;
}

}  // namespace ziparchive::detail
