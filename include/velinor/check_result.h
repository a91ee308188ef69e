// The answers of the library's checks as an embedding program sees them: the URL category
// bits, the threat classes of a file verdict, and the two result objects handed out by the
// checks. The virtual slot order of the two interfaces is the calling contract between the
// library and its callers and never changes; each object is freed by its `release()`.
#pragma once

#include <cstdint>

#include "velinor/export.h"

namespace cloud_url_category {

// One URL category; every value but `unknown` is one bit of a category mask.
enum category : std::int32_t {
  unknown = 0,  // no bit: a verdict without any category
  malware = 1 << 0,
  social_eng = 1 << 1,
  porno = 1 << 2,
  violence = 1 << 3,
  weapon = 1 << 4,
  gamble = 1 << 5,
  drugs = 1 << 6,
  obscenity = 1 << 7,
  chats = 1 << 8,
  terrorism = 1 << 9,
  e_mail = 1 << 10,
  social_network = 1 << 11,
  piracy = 1 << 12,
  online_games = 1 << 13,
  anonymizers = 1 << 14,
  miners = 1 << 15,
  headhunters = 1 << 16,
  homework = 1 << 17,
};

}  // namespace cloud_url_category

namespace cloud::velkit {

// The threat class of a file verdict. Any other number the service sends passes through
// unchanged.
enum class virus_type : std::int64_t {
  undefined = -1,  // never kept in the detect cache
  clean = 0,
  known_virus_program = 129,
  virus_modification_program = 130,
  reserved_131 = 131,  // valid, but selected by no cache setting
  unknown_virus_program = 132,
  adware_program = 133,
  dialer_program = 134,
  joke_program = 135,
  riskware_program = 136,
  hacktool_program = 137,
};

// The answer of a URL check. Slots: destructor, verdict, release.
class VELINOR_API check_url_result_iface {
 public:
  virtual ~check_url_result_iface() = default;
  // The black categories the service reported for the URL without those it also reported
  // white: black & ~white. 0: no black category is left, because none was reported or each
  // was also reported white (black 1, white 1 gives 0); not a judgement that the URL is safe
  // (see velinor_iface.h).
  virtual std::uint64_t verdict() const = 0;
  // Destroys the object; nothing may be called on it afterwards.
  virtual void release() = 0;
};

// The answer of a file-hash check. Slots: destructor, name, verdict, release.
class VELINOR_API check_detect_result_iface {
 public:
  virtual ~check_detect_result_iface() = default;
  // The threat name (possibly empty), valid until release().
  virtual const char* name() const = 0;
  // A virus_type value. 0 (`clean`): the service reported no threat class for the hash, which
  // is not a judgement that the file is safe (see velinor_iface.h).
  virtual std::int64_t verdict() const = 0;
  virtual void release() = 0;
};

}  // namespace cloud::velkit
