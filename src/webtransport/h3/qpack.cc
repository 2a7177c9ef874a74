#include "qpack.h"

#include <string>

namespace lunvo::webtransport::h3 {

Result<QpackEncoder> QpackEncoder::Create() {
  nghttp3_qpack_encoder* raw = nullptr;
  if (int rv = nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()); rv != 0) {
    return Fail(std::string("qpack encoder: ") + nghttp3_strerror(rv));
  }
  QpackEncoder e;
  e.enc_.reset(raw);
  return e;
}

Result<std::vector<std::uint8_t>> QpackEncoder::Encode(std::int64_t stream_id,
                                                       const std::vector<Header>& headers) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  int rv = nghttp3_qpack_encoder_encode(enc_.get(), &pbuf, &rbuf, &ebuf, stream_id, nva.data(),
                                        nva.size());
  std::vector<std::uint8_t> out;
  if (rv == 0) {
    out.insert(out.end(), pbuf.pos, pbuf.last);
    out.insert(out.end(), rbuf.pos, rbuf.last);
  }
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  if (rv != 0) return Fail(std::string("qpack encode: ") + nghttp3_strerror(rv));
  return out;
}

Result<QpackDecoder> QpackDecoder::Create() {
  nghttp3_qpack_decoder* raw = nullptr;
  if (int rv = nghttp3_qpack_decoder_new(&raw, 0, 0, nghttp3_mem_default()); rv != 0) {
    return Fail(std::string("qpack decoder: ") + nghttp3_strerror(rv));
  }
  QpackDecoder d;
  d.dec_.reset(raw);
  return d;
}

namespace {
struct StreamContextDeleter {
  void operator()(nghttp3_qpack_stream_context* s) const { nghttp3_qpack_stream_context_del(s); }
};
std::string RcbufText(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}
}  // namespace

Result<std::vector<Header>> QpackDecoder::Decode(std::int64_t stream_id,
                                                 std::span<const std::uint8_t> block,
                                                 std::size_t max_bytes) {
  nghttp3_qpack_stream_context* raw = nullptr;
  if (int rv = nghttp3_qpack_stream_context_new(&raw, stream_id, nghttp3_mem_default()); rv != 0) {
    return Fail(std::string("qpack: ") + nghttp3_strerror(rv));
  }
  std::unique_ptr<nghttp3_qpack_stream_context, StreamContextDeleter> sctx(raw);
  std::vector<Header> headers;
  std::size_t total = 0;
  bool too_large = false;
  const std::uint8_t* p = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    nghttp3_ssize n =
        nghttp3_qpack_decoder_read_request(dec_.get(), sctx.get(), &nv, &flags, p, left, 1);
    if (n < 0) return Fail(std::string("qpack decode: ") + nghttp3_strerror(static_cast<int>(n)));
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      std::string name = RcbufText(nv.name);
      std::string value = RcbufText(nv.value);
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      total += name.size() + value.size() + 32;
      if (total > max_bytes) too_large = true;
      if (!too_large) headers.emplace_back(std::move(name), std::move(value));
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return Fail("qpack decode: blocked");
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) return Fail("qpack decode: truncated");
  }
  if (too_large) return Fail(kHeaderTooLarge);
  return headers;
}

Status QpackDecoder::ReadEncoderStream(std::span<const std::uint8_t> data) {
  nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(dec_.get(), data.data(), data.size());
  if (n < 0)
    return Fail(std::string("qpack encoder stream: ") + nghttp3_strerror(static_cast<int>(n)));
  return {};
}

}  // namespace lunvo::webtransport::h3
