/*
 * Translates the service's raw verdicts into the suite's protobuf results and their log texts, and
 * refuses texts from outside that hold a NUL byte. URL verdicts are bit masks decoded bit by bit.
 * File verdicts are single codes looked up in one table of threat classes, which file_result_of
 * and file_result_text share so that the two agree. shown_text and quoted shape client texts for
 * the log, and refuse_nul_byte uses shown_text or the URL form to build its exception text.
 */
#include "clsdk/verdicts.h"

#include <boost/system/system_error.hpp>
#include <iomanip>
#include <sstream>

#include "cf_enum.h"
#include "cf_error.h"
#include "cf_log.h"
#include "common/urls.h"

namespace clsdk {

namespace {

constexpr std::uint64_t not_found_bit = std::uint64_t{1} << 30;
constexpr int category_bits = 17;  // bits 0 to 16: categories 1 to 17
constexpr std::uint64_t homework_bit = std::uint64_t{1} << 17;

// A threat class of the service and the virus type it stands for.
struct threat_t {
  std::int64_t verdict;
  qv::VirusType type;
};

constexpr threat_t threats[] = {
    {129, qv::SE_KNOWN_VIRUS},   {130, qv::SE_VIRUS_MODIFICATION},
    {132, qv::SE_UNKNOWN_VIRUS}, {133, qv::SE_ADWARE},
    {134, qv::SE_DIALER},        {135, qv::SE_JOKE},
    {136, qv::SE_RISKWARE},      {137, qv::SE_HACKTOOL},
};

// A linear scan over the eight entries.
const threat_t* find_threat(std::int64_t verdict) {
  for (const auto& threat : threats)
    if (threat.verdict == verdict) return &threat;
  return nullptr;
}

}  // namespace

cl::UrlResult url_result_of(std::uint64_t verdict) {
  cl::UrlResult result;
  // Not-found does not clear the categories: a mask with bits 30 and 0 yields EC_RECORD_NOT_FOUND
  // together with category 1.
  result.set_result((verdict & not_found_bit) ? qv::EC_RECORD_NOT_FOUND : qv::EC_OK);
  for (int bit = 0; bit < category_bits; ++bit)
    if (verdict & (std::uint64_t{1} << bit)) result.add_categories(static_cast<qv::UrlCategory>(bit + 1));
  if (verdict & homework_bit) result.add_categories(qv::UC_HOMEWORK);
  return result;
}

std::string url_result_text(const cl::UrlResult& result) {
  // A result other than EC_OK prints only its code's text, whatever categories it holds.
  if (result.result() != qv::EC_OK) return cf_enum_text(result.result());
  if (result.categories_size() == 0) return "OK";
  std::string text = "(";
  for (int i = 0; i < result.categories_size(); ++i) {
    if (i > 0) text += ", ";
    text += cf_enum_text(result.categories(i));
  }
  return text + ")";
}

cl::FileResult file_result_of(std::int64_t verdict, const std::string& name) {
  cl::FileResult result;
  if (verdict == -1) {
    result.set_result(qv::EC_RECORD_NOT_FOUND);
  } else if (verdict == 0) {
    result.set_result(qv::EC_OK);
  } else if (const auto* threat = find_threat(verdict)) {
    result.set_result(qv::EC_OK);
    result.mutable_virus()->set_type(threat->type);
    result.mutable_virus()->set_name(name);
  } else {
    result.set_result(qv::EC_UNEXPECTED_ERROR);
  }
  return result;
}

std::string file_result_text(std::int64_t verdict, const std::string& name) {
  if (verdict == -1) return ": Unknown by cloud";
  if (verdict == 0) return ": Clean";
  if (const auto* threat = find_threat(verdict)) return ": " + cf_enum_text(threat->type) + ": " + quoted(name);
  // An unknown verdict still logs the raw number and the quoted name, so the service's answer
  // stays visible.
  return ": Unexpected virusType=" + std::to_string(verdict) + " virusName=" + quoted(name);
}

std::string quoted(const std::string& text) {
  std::ostringstream out;
  // With '&' as the escape character, a"b becomes "a&"b" and a&b becomes "a&&b".
  out << std::quoted(text, '"', '&');
  return out.str();
}

std::string shown_text(std::string_view text) {
  using cloud::velkit::urls::max_logged_text_bytes;
  if (text.size() <= max_logged_text_bytes) return std::string(text);
  // Whatever length character_cut chooses, the suffix reports exactly the text.size() - cut bytes
  // that were left out.
  const std::size_t cut = cloud::velkit::urls::character_cut(text);
  return std::string(text.substr(0, cut)) + cloud::velkit::urls::bytes_more(text.size() - cut);
}

void refuse_nul_byte(std::string_view text, const char* what, shown_as_t shown_as) {
  // Only the first NUL's offset is reported; any later ones go unmentioned.
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return;
  const std::string shown = shown_as == shown_as_t::url ? cloud::velkit::urls::logged_text(text) : shown_text(text);
  throw boost::system::system_error(
      cf_make_error_code(qv::EC_INVALID_ARGUMENT),
      std::string(what) + " holds a NUL byte at offset " + std::to_string(at) + ": " + cf_log_escaped(shown));
}

}  // namespace clsdk
