// Compiled against the public headers only and linked against libvelinor alone: the slot
// order of public_settings_iface is the calling contract with embedding programs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "velinor/public_settings_iface.h"
#include "velinor/rc.h"
#include "vtable_slots.h"

namespace {

using cloud::velkit::public_settings_iface;

using testing_support::slot_of;

TEST(PublicSettingsIface, VirtualSlotsFollowTheContract) {
  // Slots 0 and 1: the complete and the deleting destructor.
  const testing_support::slot_table slots = {
      {"reset_endpoints", slot_of(&public_settings_iface::reset_endpoints)},
      {"add_endpoint", slot_of(&public_settings_iface::add_endpoint)},
      {"remove_endpoint", slot_of(&public_settings_iface::remove_endpoint)},
      {"set_credentials", slot_of(&public_settings_iface::set_credentials)},
      {"set_ssl_ctx", slot_of(&public_settings_iface::set_ssl_ctx)},
      {"set_server_ssl_ctx", slot_of(&public_settings_iface::set_server_ssl_ctx)},
      {"set_client_ssl_ctx", slot_of(&public_settings_iface::set_client_ssl_ctx)},
      {"release", slot_of(&public_settings_iface::release)},
      {"set_ssl_ctx_ex", slot_of(&public_settings_iface::set_ssl_ctx_ex)},
      {"set_server_ssl_ctx_ex", slot_of(&public_settings_iface::set_server_ssl_ctx_ex)},
  };
  testing_support::expect_slots_from_2(slots);
  EXPECT_TRUE(std::has_virtual_destructor_v<public_settings_iface>);
  EXPECT_TRUE(std::is_abstract_v<public_settings_iface>);
  EXPECT_EQ(sizeof(public_settings_iface), sizeof(void*));  // no data members
}

// An embedding program's own implementation: the interface is header-only, so it needs
// nothing of the library to derive from it.
class counting_settings final : public public_settings_iface {
 public:
  explicit counting_settings(int& released) : released_(released) {}
  ~counting_settings() override { ++released_; }
  int reset_endpoints() override { return cloud::velkit::rc::success; }
  int add_endpoint(const char*) override { return cloud::velkit::rc::invalid_parameter_error; }
  int remove_endpoint(const char*) override { return 0; }
  int set_credentials(const char*, const char*, client_platforms::Platforms, bool) override { return 0; }
  int set_ssl_ctx(const char*, const char*, const char*, const char*) override { return 0; }
  int set_server_ssl_ctx(const char*) override { return 0; }
  int set_client_ssl_ctx(const char*, const char*, const char*) override { return 0; }
  void release() override { delete this; }
  int set_ssl_ctx_ex(const char**, unsigned long, const char*, const char*, const char*) override { return 0; }
  int set_server_ssl_ctx_ex(const char**, unsigned long) override { return 0; }

 private:
  int& released_;
};

TEST(PublicSettingsIface, ReleaseEndsTheObject) {
  int released = 0;
  public_settings_iface* object = new counting_settings(released);
  EXPECT_NE(dynamic_cast<counting_settings*>(object), nullptr);
  EXPECT_EQ(object->add_endpoint(nullptr), 6);
  object->release();
  EXPECT_EQ(released, 1);
}

}  // namespace
