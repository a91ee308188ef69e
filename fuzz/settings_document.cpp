// The remote settings document as received from the service: verification, the bound on
// its unpacked size, the save into the stored document and the debug rendering logged on
// the way. Properties: a refused document changes nothing (the stored bytes stay as they
// were) and is refused with the one documented error; an accepted one is stored
// deterministically (saving the same bytes again changes nothing); every string of the
// document, whatever its field, is printed in the rendering and in the saved document's log
// line as the URL redaction gives it (a string without a password as it is), the rest of
// the rendering is FlatBuffers' own, and no other log line shows a password
// (settings_rendering.h).
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "fuzz_check.h"
#include "settings/settings-store.h"
#include "settings_rendering.h"

namespace {

using namespace cloud::velkit;
namespace fs = cloud::settings;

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
  const auto texts = sink->texts();
  std::size_t saving_lines = 0;
  for (const auto& text : texts)
    saving_lines += settings_fuzzing::is_saving_line(text) ? 1 : 0;
  FUZZ_CHECK(saving_lines == 1, "a stored document is logged once");
  settings_fuzzing::check_log_lines(texts, *remote);

  const std::string stored = store.buffer();
  FUZZ_CHECK(!store.save_from_fb(received), "saving the same document again changes nothing");
  FUZZ_CHECK(store.buffer() == stored, "the stored bytes are deterministic");
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
  FUZZ_CHECK(verifier.VerifyBuffer<fs::Settings>(nullptr), "the stored document verifies");

  // The rendering of the document as received (every field it has, endpoints the store
  // refuses included).
  settings_fuzzing::check_rendering(settings_store::loggable_rendering(*remote), *remote);
  return 0;
}
