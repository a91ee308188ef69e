// Links against libvelinor alone: every call here must resolve to an exported symbol.
#include <gtest/gtest.h>

#include <memory>

#include "os/api.h"
#include "qvlog/format.h"
#include "qvlog/sink.h"

namespace {

class counting_sink : public qvlog::sink, public std::enable_shared_from_this<counting_sink> {
 public:
  counting_sink() : qvlog::sink("", std::make_shared<qvlog::category_settings>(6)) {}
  void push_record(std::unique_ptr<qvlog::record>&& rec) const override { last = rec->message(); }
  mutable std::string last;
};

TEST(SharedLibrary, LoggingInterfaceIsExported) {
  const auto root = std::make_shared<counting_sink>();
  const qvlog::sublogger sub("c", std::make_shared<qvlog::category_settings>(0), root);
  sub.log(3) << "via " << L"wide";
  EXPECT_EQ(root->last, "via wide");
  EXPECT_EQ(qvlog::runtime::q_format("%d", 5), "5");
  EXPECT_EQ(to_ws(to_utf8(L"x")), L"x");
  EXPECT_GT(os::api::gettid(), 0);
  EXPECT_EQ(os::api::get_last_error(0), "no errors detected");
}

}  // namespace
