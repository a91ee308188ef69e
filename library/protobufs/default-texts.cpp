/*
 * Makes each listed string-field default of the servant protocol once: make_default_texts runs
 * make_all as the initialiser of a function-local static, which the language runs once, with
 * callers that arrive meanwhile waiting for it to finish and later callers skipping it. make_all
 * returns true only to give that static a value to hold.
 */
#include "protobufs/default-texts.h"

#include <string>

#include "idl/servant_protocol.pb.h"

namespace cloud::velkit::protobufs {

namespace {
namespace sp = servant_protocol;

// Takes the text by reference, so the getter's own stored default is read, with no copy; the cast
// to void keeps the unused size from drawing a warning.
void touch(const std::string& text) {
  // The read is what makes the text; the value itself is not needed here.
  static_cast<void>(text.size());
}

// Each line calls a generated getter on its type's default instance; a text left off this list is
// still made on its first read elsewhere, outside this guard.
bool make_all() {
  touch(sp::authorization_fields::default_instance().client_id());
  touch(sp::authorization_fields::default_instance().platform());
  touch(sp::authorization_fields::default_instance().system_info());
  touch(sp::authorization_fields::default_instance().lib_version());
  touch(sp::authorization_fields::default_instance().beta());
  touch(sp::authorization_fields::default_instance().token());
  touch(sp::authorization_fields::default_instance().lifetime());
  touch(sp::authorization_message::default_instance().url());
  touch(sp::check_detect_fields::default_instance().sha());
  touch(sp::check_detect_fields::default_instance().detect_name());
  touch(sp::check_detect_fields::default_instance().detect_verdict());
  touch(sp::check_detect_message::default_instance().url());
  touch(sp::check_url_fields::default_instance().url());
  touch(sp::check_url_fields::default_instance().ip_list());
  touch(sp::check_url_fields::default_instance().white_category());
  touch(sp::check_url_fields::default_instance().black_category());
  touch(sp::check_url_fields::default_instance().metadata());
  touch(sp::check_url_message::default_instance().url());
  touch(sp::check_diff_fields::default_instance().prev_last_update_time());
  touch(sp::check_diff_fields::default_instance().diff_type());
  touch(sp::check_diff_fields::default_instance().full_clean_needed());
  touch(sp::check_diff_fields::default_instance().last_update_time());
  touch(sp::check_diff_fields::default_instance().changed_hashes());
  touch(sp::check_diff_message::default_instance().url());
  touch(sp::raw_message::default_instance().url());
  touch(sp::settings_message::default_instance().url());
  touch(sp::statistics_message::default_instance().url());
  touch(sp::websocket_message::default_instance().url());
  touch(sp::websocket_message::default_instance().version());
  touch(sp::flatdata_message::default_instance().url());
  touch(sp::protodata_message::default_instance().url());
  touch(sp::userabout_fields::default_instance().client_id());
  touch(sp::userabout_fields::default_instance().expires_in());
  touch(sp::userabout_message::default_instance().url());
  touch(sp::common_fields::default_instance().message());
  touch(sp::common_fields::default_instance().error());
  touch(sp::common_fields::default_instance().status());
  return true;
}
}  // namespace

void make_default_texts() {
  // Should make_all throw, the static stays uninitialised and the next call runs make_all again.
  static const bool made = make_all();
  static_cast<void>(made);
}

}  // namespace cloud::velkit::protobufs
