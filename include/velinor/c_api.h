// The five entry points that an embedding program binds by name; everything else goes
// through the virtual operations of the object that CreateVelinor returns. CreateVelinor and
// the two last-error functions must not run at the same time in one process; the version
// functions may be called at any time.
//
// The library, once loaded, stays loaded for the life of the process: dlclose() leaves it
// mapped, since a name look-up that a stop or a release did not wait for may still be running
// in its code. Loading it sets up OpenSSL and libcurl for the process, with OpenSSL's exit
// cleanup left to the process's very end, so that every call works during exit (a program
// that initialised OpenSSL itself before it loaded the library keeps its own choice).
#pragma once

#include "velinor/export.h"
#include "velinor/platforms.h"
#include "velinor/velinor_iface.h"

extern "C" {

// A new client (freed by its release()), or null when its creation failed; then the last
// error holds the code (4) and the text. Client id and system information must not be null.
VELINOR_API cloud::velkit::velinor_iface* CreateVelinor(const char* client_id, const char* system_info,
                                                        client_platforms::Platforms platform, bool beta);
// The code of the last failed creation in this process: 0 before any failure. A later
// successful creation does not reset it.
VELINOR_API int GetLastVELKITError();
// The text of the last failed creation, empty before any failure; owned by the library.
VELINOR_API const char* GetLastVELKITDescription();
// 2004.
VELINOR_API int GetVELKITVersion();
// "11.1.0".
VELINOR_API const char* GetProductVersion();
}
