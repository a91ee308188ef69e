// The protocol's texts (the paths and JSON keys of the service's queries) are the default
// values of the servant protocol's string fields. Protocol Buffers makes each of them on its
// first read, publishing it with an atomic store inside its own library, where the thread
// sanitizer cannot see it: two threads reading a text for the first time at once then look
// like a race. make_default_texts() reads every one of them once, under a static's guard
// that every caller synchronises with; anything that reads these texts calls it first.
#pragma once

namespace cloud::velkit::protobufs {

void make_default_texts();

}  // namespace cloud::velkit::protobufs
