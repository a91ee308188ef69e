// keeperd-standin: starts a daemon the way the suite's supervisor does and speaks the
// supervisor's side of the link, for trying the daemon by hand. Its options and the commands
// it reads on standard input are listed in help_text below (--help prints it).
#include <google/protobuf/text_format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "keeperd_standin.h"

namespace {

// The command list here must match the branches of the input loop below and the one-line reminder
// that loop prints.
const char* const help_text =
    "usage: keeperd-standin [--config FILE] [--socket PATH] [--cache-dir DIR] [--revision N]\n"
    "                       [--log-pipe] -- PROGRAM [ARGS...]\n"
    "Starts PROGRAM as the suite's supervisor does (COM_TAVRO_MONITOR names its end of the\n"
    "link), serves it its configuration, prints every message it sends back and exits with\n"
    "its exit status (2 after a usage error, 1 when the stand-in itself fails).\n"
    "Options:\n"
    "  --config FILE    the configuration, a qv.NimbusDConfig in protobuf text format\n"
    "  --socket PATH    sets the configuration's client_socket_path\n"
    "  --cache-dir DIR  sets the configuration's cache_dir\n"
    "  --revision N     the revision of the first configuration (default 1)\n"
    "  --log-pipe       gives PROGRAM a log pipe (COM_TAVRO_ADD_LOG_PIPE) and prints its lines\n"
    "  -h, --help       prints this help and exits\n"
    "Commands on standard input, one a line:\n"
    "  config [N]       sends the configuration again, under revision N (default: the last one)\n"
    "  stamp N          sends the scan engine's base stamp N\n"
    "  hup              sends SIGHUP to PROGRAM\n"
    "  term             sends SIGTERM to PROGRAM\n"
    "  int              sends SIGINT to PROGRAM\n"
    "  close            closes the supervisor's end of the link\n";

int usage() {
  std::cerr << help_text;
  return 2;
}

void print(const qv::NimbusD2KeeperdMessage& message) {
  std::cout << "<-- " << qv::NimbusD2KeeperdMessage::MessageTag_Name(message.tag());
  if (message.has_config_revision()) std::cout << " revision=" << message.config_revision();
  if (message.has_stat()) {
    const auto& c = message.stat().connections();
    std::cout << " base=" << c.base() << " in=" << c.in() << " out=" << c.out();
  }
  std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  qv::NimbusDConfig config;
  // Used for the first serve_config and replaced by each "config N" command, so later sends reuse
  // the newest revision.
  std::uint32_t revision = 1;
  bool log_pipe = false;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as this option's value by advancing i. It throws when the option
    // is last, and the catch below turns that into a usage error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--config") {
        std::ifstream in(value());
        std::stringstream text;
        text << in.rdbuf();
        // A file that cannot be opened and text that is not a valid qv.NimbusDConfig both exit
        // with 2. Options that come after --config still change the parsed configuration.
        if (!in || !google::protobuf::TextFormat::ParseFromString(text.str(), &config)) {
          std::cerr << "keeperd-standin: cannot read the configuration\n";
          return 2;
        }
      } else if (arg == "--socket") {
        config.set_client_socket_path(value());
      } else if (arg == "--cache-dir") {
        config.set_cache_dir(value());
      } else if (arg == "--revision") {
        // A value std::stoul cannot read throws, and the catch below reports it as a usage error.
        revision = static_cast<std::uint32_t>(std::stoul(value()));
      } else if (arg == "--log-pipe") {
        log_pipe = true;
      } else if (arg == "--help" || arg == "-h") {
        std::cout << help_text;
        return 0;
      } else if (arg == "--") {
        // Everything after "--" belongs to PROGRAM, including words that look like this tool's
        // options.
        program.assign(argv + i + 1, argv + argc);
        break;
      } else {
        return usage();
      }
    } catch (const std::exception& e) {
      std::cerr << "keeperd-standin: " << e.what() << "\n";
      return usage();
    }
  }
  // Without "--" or without a program after it there is nothing to start.
  if (program.empty()) return usage();

  try {
    testing_support::keeperd_standin_t standin;
    standin.spawn(program, log_pipe);
    std::size_t printed = 0;
    // printed counts the log lines already shown, so each call prints only lines added since the
    // last call.
    auto print_log = [&] {
      const auto lines = standin.log_lines();
      for (; printed < lines.size(); ++printed)
        std::cout << "log: " << lines[printed] << std::endl;
    };
    try {
      // The first configuration must be applied before the command loop starts. If the daemon
      // fails first, the program exits with the daemon's own status.
      standin.serve_config(revision, config);
    } catch (const std::exception& e) {
      // The daemon ended (or closed its link) before applying the configuration: its status.
      std::cout << "link: " << e.what() << std::endl;
      const int status = standin.wait_exit(std::chrono::minutes(1));
      print_log();
      std::cout << "daemon exited with status " << status << std::endl;
      return status;
    }
    std::cout << "configuration revision " << revision << " applied" << std::endl;
    bool link_open = true;
    bool input_open = true;
    while (link_open) {
      // A negative fd makes poll ignore the second entry and report no events for it, so standard
      // input stops being watched after end of file.
      pollfd fds[2] = {{standin.fd(), POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
      ::poll(fds, 2, 200);
      print_log();
      // revents also reports hang-up and errors. A closed link therefore reaches receive(), whose
      // exception ends the loop.
      if (fds[0].revents) {
        try {
          print(standin.receive());
        } catch (const std::exception& e) {
          std::cout << "link: " << e.what() << std::endl;
          link_open = false;
        }
      }
      if (fds[1].revents) {
        std::string line;
        // End of input only stops reading commands; the link stays open until the daemon closes it
        // or a "close" command.
        if (!std::getline(std::cin, line)) {
          input_open = false;
          continue;
        }
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "config") {
          words >> revision;
          standin.send_config(revision, config);
        } else if (command == "stamp") {
          std::uint64_t stamp = 0;
          words >> stamp;
          standin.send_base_stamp(stamp);
        } else if (command == "hup") {
          standin.signal(SIGHUP);
        } else if (command == "term") {
          standin.signal(SIGTERM);
        } else if (command == "int") {
          standin.signal(SIGINT);
        } else if (command == "close") {
          standin.close();
          link_open = false;
        } else if (!command.empty()) {
          std::cout << "commands: config [N], stamp N, hup, term, int, close" << std::endl;
        }
      }
    }
    // Reached after the link closes from either side; the program returns the daemon's exit
    // status.
    const int status = standin.wait_exit(std::chrono::minutes(1));
    print_log();
    std::cout << "daemon exited with status " << status << std::endl;
    return status;
  } catch (const std::exception& e) {
    std::cerr << "keeperd-standin: " << e.what() << "\n";
    return 1;
  }
}
