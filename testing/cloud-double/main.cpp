// cloud-double: runs the local stand-in of the cloud reputation service until SIGTERM or
// SIGINT. Prints one endpoint URL per line, then "ready"; writes what it saw as JSON lines.
// SIGHUP re-reads the scenario file, SIGUSR1 expires and SIGUSR2 revokes every token.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "cloud-double/recording_file.h"
#include "cloud-double/scenario_file.h"
#include "cloud-double/server.h"
#include "pki/test_pki.h"

namespace po = boost::program_options;
namespace pki = testing_support::pki;
using cloud_double::scenario_error;

namespace {

// Reads the file as raw bytes. A file that cannot be opened becomes a scenario_error, which main
// reports with exit code 1.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw scenario_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Settings are layered: first TLS material, then the scenario's server options, then command-line
// overrides. The overrides win because they are applied after read_server_options. Behaviour is
// set up the same way: the scenario first, then token lifetime, then the tokens.
int run(int argc, char** argv) {
  po::options_description desc(
      "Usage: cloud-double [options]\n"
      "A local stand-in for the cloud reputation service on 127.0.0.1.\n\nOptions");
  // clang-format off
  desc.add_options()
    ("help,h", "this text")
    ("pki-dir", po::value<std::string>(), "make a fresh test PKI and write it into this folder (the client "
                                          "files VELINOR_TLS_DIR reads, and the server files)")
    ("tls-dir", po::value<std::string>(), "serve with server.pem, server.key and ca.pem of this folder")
    ("port,p", po::value<std::vector<unsigned>>(), "one endpoint on this port (repeatable; 0 picks a free port)")
    ("endpoints,n", po::value<unsigned>(), "number of endpoints on free ports")
    ("scenario,s", po::value<std::string>(), "JSON scenario file (endpoints and behaviour)")
    ("record,r", po::value<std::string>(), "write every connection, request and WebSocket message as JSON lines")
    ("tls12-only", "offer TLS 1.2 only")
    ("client-cert", po::value<std::string>(), "require (default), request or none")
    ("fingerprint", po::value<std::string>(), "refuse clients whose extension 60001 differs from this text")
    ("token", po::value<std::vector<std::string>>(), "accept this bearer token as if issued (repeatable)")
    ("token-lifetime", po::value<long>(), "expires_in of issued tokens, in seconds (default 3600)")
    ("threads", po::value<unsigned>(), "I/O threads (default 2)");
  // clang-format on
  po::variables_map vm;
  // Unknown options or values that do not parse throw po::error, which main turns into exit code
  // 2.
  po::store(po::parse_command_line(argc, argv, desc), vm);
  po::notify(vm);
  if (vm.count("help")) {
    std::cout << desc << "\n";
    return 0;
  }

  // Without --scenario, an empty object is given to read_server_options, apply_behaviour and the
  // port logic.
  nlohmann::json scenario = nlohmann::json::object();
  if (vm.count("scenario")) {
    try {
      scenario = nlohmann::json::parse(read_file(vm["scenario"].as<std::string>()));
    } catch (const nlohmann::json::exception& e) {
      // JSON errors are rethrown with a "scenario file:" prefix and end the run with code 1.
      throw scenario_error(std::string("scenario file: ") + e.what());
    }
  }

  cloud_double::server_options options;
  // --tls-dir wins over --pki-dir: when both are given, no PKI is made or written. The wrong-SAN
  // pair is optional, but once wrong-san-server.pem opens, its .key must also be readable or
  // read_file throws.
  if (vm.count("tls-dir")) {
    const std::string dir = vm["tls-dir"].as<std::string>();
    options.tls.server_cert_pem = read_file(dir + "/server.pem");
    options.tls.server_key_pem = read_file(dir + "/server.key");
    options.tls.ca_pem = read_file(dir + "/ca.pem");
    std::ifstream wrong(dir + "/wrong-san-server.pem");
    if (wrong) {
      options.tls.wrong_san_cert_pem = read_file(dir + "/wrong-san-server.pem");
      options.tls.wrong_san_key_pem = read_file(dir + "/wrong-san-server.key");
    }
  } else {
    // A fresh PKI is made on every run. --pki-dir also writes it out, so a client can trust the
    // same CA.
    const pki::test_pki made = pki::make_test_pki();
    if (vm.count("pki-dir")) pki::write_tls_dir(made, vm["pki-dir"].as<std::string>());
    options.tls = cloud_double::material_from(made);
  }
  cloud_double::read_server_options(scenario, options);
  // --port replaces every endpoint the scenario defined, each with default TLS and serve mode.
  // Ports are checked because the cast to 16 bits would wrap: 70000 would become 4464.
  if (vm.count("port")) {
    options.endpoints.clear();
    for (unsigned port : vm["port"].as<std::vector<unsigned>>()) {
      if (port > 65535) throw scenario_error("port " + std::to_string(port) + " is out of range");
      options.endpoints.push_back({static_cast<std::uint16_t>(port), {}, cloud_double::endpoint_mode::serve});
    }
  } else if (vm.count("endpoints")) {
    // --endpoints 0 still yields one endpoint. The option is ignored when --port is given.
    options.endpoints.assign(std::max(1u, vm["endpoints"].as<unsigned>()), cloud_double::endpoint_options{});
  }
  // These flags apply to every endpoint, whether it came from --port, --endpoints or the scenario.
  for (auto& e : options.endpoints) {
    if (vm.count("tls12-only")) e.tls.tls12_only = true;
    if (vm.count("client-cert"))
      e.tls.client_cert = cloud_double::parse_client_cert_mode(vm["client-cert"].as<std::string>());
    if (vm.count("fingerprint")) e.tls.required_fingerprint = vm["fingerprint"].as<std::string>();
  }
  if (vm.count("threads")) options.threads = vm["threads"].as<unsigned>();

  std::shared_ptr<cloud_double::recording_file> record;
  if (vm.count("record")) {
    try {
      record = std::make_shared<cloud_double::recording_file>(vm["record"].as<std::string>());
    } catch (const std::runtime_error& e) {
      throw scenario_error(e.what());
    }
  }
  cloud_double::server srv(options);
  srv.recording().set_retention(false);  // nothing reads it back; the file is the record
  // Records are buffered and written as lines by the file's own thread, flushed
  // periodically and when the double stops.
  srv.recording().set_file(record);
  cloud_double::apply_behaviour(scenario, srv);
  if (vm.count("token-lifetime")) {
    srv.behaviour().set_token_lifetime(std::chrono::seconds(vm["token-lifetime"].as<long>()));
  }
  if (vm.count("token")) {
    for (const auto& token : vm["token"].as<std::vector<std::string>>()) {
      // Tokens from the command line stay valid for 24 × 365 = 8760 hours.
      srv.behaviour().add_token(token, std::chrono::hours(24 * 365));
    }
  }

  // Signals are waited for on an io_context of their own, which only the main thread runs, so the
  // handler runs here.
  boost::asio::io_context signals_io;
  boost::asio::signal_set signals(signals_io, SIGTERM, SIGINT);
  signals.add(SIGHUP);
  signals.add(SIGUSR1);
  signals.add(SIGUSR2);
  // The handler re-arms itself through the std::function it captures by reference. On SIGTERM,
  // SIGINT or an error it does not re-arm, so run() runs out of work and returns. A failed reload
  // is only reported, and the double keeps running. SIGHUP without --scenario does nothing.
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec,
                                                                             int number) {
    if (ec || number == SIGTERM || number == SIGINT) return;
    try {
      if (number == SIGUSR1) srv.behaviour().expire_tokens();
      if (number == SIGUSR2) srv.behaviour().revoke_tokens();
      if (number == SIGHUP && vm.count("scenario")) {
        cloud_double::reload(nlohmann::json::parse(read_file(vm["scenario"].as<std::string>())), srv);
      }
    } catch (const std::exception& e) {
      std::cerr << "cloud-double: scenario not reloaded: " << e.what() << std::endl;
    }
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  for (const auto& url : srv.urls())
    std::cout << url << "\n";
  // std::endl flushes the URLs and "ready" together, so a parent reading stdout sees them all at
  // once.
  std::cout << "ready" << std::endl;
  signals_io.run();
  // The server stops before the file is detached, so no further records reach the file.
  srv.stop();
  srv.recording().set_file(nullptr);
  record.reset();  // the rest of the recording is written and flushed
  return 0;
}

}  // namespace

// Exit codes: 0 on a normal stop or --help, 2 for command-line errors, 1 for anything else thrown.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const po::error& e) {
    std::cerr << "cloud-double: " << e.what() << " (see --help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "cloud-double: " << e.what() << "\n";
    return 1;
  }
}
