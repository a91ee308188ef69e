// The client server with the daemon's real cloud bridge (over the scripted stand-in for the
// library): a local client's checks go through the bridge's pool and their answers come
// back on the event loop to the connection that asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client_acceptor.h"
#include "clsdk_bridge.h"
#include "connections_delta.h"
#include "daemon_loop.h"
#include "fake_velinor.h"
#include "local_client.h"

namespace {

using testing_support::local_client_t;

TEST(ClientServerWithBridge, ChecksAreAnsweredThroughTheBridge) {
  fake_velinor::reset();
  fake_velinor::script_t script;
  script.urls["http://bad.test/"].verdict = (1u << 0) | (1u << 17);
  script.hashes["3395856ce81f2b7382dee72602f798b642f14140"] = {0, 129, "EICAR-Test-File", true};
  fake_velinor::set_script(script);

  char dir[] = "/tmp/nd-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/s";
  {
    daemon_loop_t loop;
    int open = 0;
    boost::signals2::scoped_connection counter = nd::connections_delta.connect([&](int delta) { open += delta; });
    qv::NimbusDConfig config;
    config.set_system_hash("abc");
    auto bridge = std::make_shared<clsdk::client_t>(loop.io(), config);
    auto server = std::make_shared<nd::client_acceptor_t>(loop.io(), path);
    server->start(nd::clsdk_bridge(bridge));
    {
      local_client_t client(path);
      client.send(local_client_t::url_request(5, "http://bad.test/", {"192.0.2.1"}));
      client.send(local_client_t::file_request(6, "3395856ce81f2b7382dee72602f798b642f14140", "/tmp/eicar", 68));
      std::map<std::uint32_t, cl::ServerMessage> answers;
      while (answers.size() < 2) {
        ASSERT_TRUE(loop.run_until_readable(client.fd()));
        auto answer = client.receive();
        ASSERT_TRUE(answer);
        answers[answer->serial()] = *answer;
      }
      EXPECT_EQ(answers[5].tag(), cl::ServerMessage::CHECK_URL_RESPONSE);
      EXPECT_EQ(answers[5].url_result().result(), qv::EC_OK);
      ASSERT_EQ(answers[5].url_result().categories_size(), 2);
      EXPECT_EQ(answers[5].url_result().categories(0), qv::UrlCategory(1));
      EXPECT_EQ(answers[5].url_result().categories(1), qv::UrlCategory(21));
      EXPECT_EQ(answers[6].tag(), cl::ServerMessage::CHECK_FILE_RESPONSE);
      EXPECT_EQ(answers[6].file_result().virus().type(), qv::SE_KNOWN_VIRUS);
      EXPECT_EQ(answers[6].file_result().virus().name(), "EICAR-Test-File");
    }
    ASSERT_TRUE(loop.run_until([&] { return open == 0; }));
    server->stop();
    server.reset();
    bridge.reset();  // the last reference: the connections are gone
    loop.run_until([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(fake_velinor::record().clients_alive, 0);
    EXPECT_FALSE(loop.status());
  }
  fake_velinor::reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
