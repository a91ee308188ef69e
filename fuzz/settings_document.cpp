// The remote settings document as received from the service: verification, the bound on
// its unpacked size, the save into the stored document and the debug rendering logged on
// the way. Properties: a refused document changes nothing (the stored bytes stay as they
// were) and is refused with the one documented error; an accepted one is stored
// deterministically (saving the same bytes again changes nothing); no log line shows an
// endpoint with a password in the clear; the rendering leaves the document as it was.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "common/urls.h"
#include "fuzz_check.h"
#include "settings/settings-store.h"

namespace {

using namespace cloud::velkit;
namespace fs = cloud::settings;

// The endpoints whose passwords no printed text may show: those with a password that do not
// stand inside another endpoint of the document. One that does is printed within the other
// one's text, whose redaction hides what the parser reads as the password of that whole text,
// not of every text inside it.
std::vector<std::string> endpoints_with_password(const std::vector<std::string>& endpoints) {
  std::vector<std::string> found;
  for (const auto& endpoint : endpoints) {
    if (urls::redact_password(endpoint) == endpoint) continue;  // no password in it
    bool inside_another = false;
    for (const auto& other : endpoints)
      inside_another = inside_another || (other != endpoint && other.find(endpoint) != std::string::npos);
    if (!inside_another) found.push_back(endpoint);
  }
  return found;
}

void check_no_password_logged(const testing_support::capturing_sink& sink, const fs::RemoteSettingsT* remote) {
  if (!remote || !remote->connection) return;
  for (const auto& endpoint : endpoints_with_password(remote->connection->endpoints)) {
    for (const auto& text : sink.texts())
      FUZZ_CHECK(text.find(endpoint) == std::string::npos, "no log line shows an endpoint's password");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto sink = testing_support::capturing_sink::create();
  static const auto log = sink->sublogger("settings");
  sink->clear();
  const std::string received(reinterpret_cast<const char*>(data), size);

  settings_store store(log);
  const std::string before = store.buffer();
  bool saved = false;
  try {
    store.save_from_fb(received);
    saved = true;
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string(e.what()) == "invalid remote settings fb", "a refusal has the one documented text");
    FUZZ_CHECK(store.buffer() == before, "a refused settings document changes nothing");
  }
  FUZZ_CHECK(saved == verify_remote_settings(received) &&
                 (!saved || unpacked_size_within(received, max_unpacked_remote_settings)),
             "a document is stored exactly when it verifies and stays within the bound");
  if (!saved) return 0;

  std::unique_ptr<fs::RemoteSettingsT> remote(
      fs::GetRemoteSettings(reinterpret_cast<const std::uint8_t*>(received.data()))->UnPack());
  check_no_password_logged(*sink, remote.get());

  const std::string stored = store.buffer();
  FUZZ_CHECK(!store.save_from_fb(received), "saving the same document again changes nothing");
  FUZZ_CHECK(store.buffer() == stored, "the stored bytes are deterministic");
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
  FUZZ_CHECK(verifier.VerifyBuffer<fs::Settings>(nullptr), "the stored document verifies");

  // The rendering redacts a copy of every endpoint and puts the originals back.
  const auto endpoints = remote->connection ? remote->connection->endpoints : std::vector<std::string>{};
  const std::string rendering = settings_store::loggable_rendering(*remote);
  FUZZ_CHECK((remote->connection ? remote->connection->endpoints : std::vector<std::string>{}) == endpoints,
             "the rendering leaves the document as it was");
  for (const auto& endpoint : endpoints_with_password(endpoints))
    FUZZ_CHECK(rendering.find(endpoint) == std::string::npos, "the rendering never shows a URL's password");
  return 0;
}
