#include "store/blobbatch.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <charconv>

#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "store/gitrun.hpp"

namespace kiv::blobbatch {

std::optional<std::string> blob_id(std::string_view bytes, std::size_t hex_digits) {
  gnutls_digest_algorithm_t algo;
  if (hex_digits == 40) {
    algo = GNUTLS_DIG_SHA1;
  } else if (hex_digits == 64) {
    algo = GNUTLS_DIG_SHA256;
  } else {
    return std::nullopt;
  }
  // git hashes "blob SIZE\0" followed by the bytes.
  const std::string head = "blob " + std::to_string(bytes.size()) + '\0';
  gnutls_hash_hd_t hd;
  if (gnutls_hash_init(&hd, algo) != 0) return std::nullopt;
  std::array<unsigned char, 32> digest{};
  const bool ok =
      gnutls_hash(hd, head.data(), head.size()) == 0 && gnutls_hash(hd, bytes.data(), bytes.size()) == 0;
  gnutls_hash_deinit(hd, digest.data());
  if (!ok) return std::nullopt;
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(hex_digits);
  for (std::size_t i = 0; i < hex_digits / 2; ++i) {
    out += HEX_DIGITS[digest[i] >> 4];
    out += HEX_DIGITS[digest[i] & 0xf];
  }
  return out;
}

tl::expected<BlobBatch, IoError> BlobBatch::read(const std::filesystem::path& repo,
                                                 const std::vector<std::string>& oids) {
  BlobBatch batch;
  if (oids.empty()) return batch;
  std::string input;
  for (const auto& oid : oids) {
    input += oid;
    input += '\n';
  }
  auto out = gitrun::run_git({"-C", utf8::lossy(repo.native()), "cat-file", "--batch"}, std::nullopt,
                             std::move(input));
  if (!out) return tl::unexpected(std::move(out.error()));
  batch.raw_ = std::move(out->stdout);
  const std::string_view raw = batch.raw_;
  std::size_t pos = 0;
  batch.items_.reserve(oids.size());
  for (const auto& oid : oids) {
    const auto bad = [&] {
      return tl::unexpected(
          IoError(IoErrorKind::InvalidData, "unexpected cat-file output for " + quote::debug_str(oid)));
    };
    // "OID TYPE SIZE\n" then SIZE bytes and "\n"; or "NAME missing\n" (also "ambiguous").
    const auto nl = raw.find('\n', pos);
    if (nl == std::string_view::npos) return bad();
    const std::string_view line = raw.substr(pos, nl - pos);
    pos = nl + 1;
    const auto s1 = line.find(' ');
    const auto s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) {
      batch.items_.push_back({});
      continue;
    }
    const std::string_view type = line.substr(s1 + 1, s2 - s1 - 1);
    const std::string_view size_text = line.substr(s2 + 1);
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (ec != std::errc() || end != size_text.data() + size_text.size() || raw.size() - pos < size + 1 ||
        raw[pos + size] != '\n') {
      return bad();
    }
    batch.items_.push_back({type == "blob", std::string(type), pos, size});
    pos += size + 1;
  }
  return batch;
}

std::optional<std::string_view> BlobBatch::blob(std::size_t i) const {
  if (i >= items_.size() || !items_[i].present) return std::nullopt;
  return std::string_view(raw_).substr(items_[i].offset, items_[i].length);
}

std::optional<std::string_view> BlobBatch::object(std::size_t i, std::string_view type) const {
  if (i >= items_.size() || items_[i].type.empty() || items_[i].type != type) return std::nullopt;
  return std::string_view(raw_).substr(items_[i].offset, items_[i].length);
}

}  // namespace kiv::blobbatch
