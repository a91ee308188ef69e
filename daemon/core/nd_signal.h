// The daemon's notifications: a Boost.Signals2 signal without locking. Slots run in
// connection order on the emitting thread (always the event loop); an exception from a
// slot passes through the emission to the emitter.
#pragma once

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

namespace nd {

template <typename Signature>
class signal_t
    : public boost::signals2::signal_type<Signature,
                                          boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type {};

}  // namespace nd
