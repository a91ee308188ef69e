// The keys under which the service and the URL cache know a URL: the MD5 of its host part,
// path segments and parameters (url-hash.cpp says which bytes), as lower-case hexadecimal
// text, and the digests of every prefix of the same bytes, against which the service's
// reports of modified URLs are matched. Pure functions of a parsed object; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "url-parser/parsed-uri.h"

namespace cloud::velkit::url_tools {

// The 32-character digest of the whole byte sequence of `uri` (parse() already run).
std::string hash_url(const parsed_uri& uri);
// The same digest written into `key`, whose storage is reused (no allocation once it has
// room for 32 characters).
void hash_url(const parsed_uri& uri, std::string& key);

// The digests of the host part alone, after each path segment and after each parameter:
// at most 1 + resources + parameters texts, hash_url(uri) among them. The prefix digests
// come from copies of one running context, so the work stays linear in the URL's length.
std::unordered_set<std::string> get_all_parts_hashes(const parsed_uri& uri);

// A digest of the same fields in an encoding that keeps them apart (each field carries its
// length), so two URLs whose hash_url coincides (http://bank.example?x and
// http://bankx.example/, http://h/a?b and http://h/ab) get different digests. Keyed with a
// secret drawn once per process: not comparable across processes, and not forgeable by
// whoever chooses URLs. The URL cache verifies each hit with it.
using url_digest = std::uint64_t;
url_digest digest_url(const parsed_uri& uri);

}  // namespace cloud::velkit::url_tools
