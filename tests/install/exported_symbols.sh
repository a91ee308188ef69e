#!/usr/bin/env bash
# The symbols libvelinor.so.1 exports are exactly its public API (the C API of
# velinor/c_api.h, the VELINOR_API classes and functions of cloud::velkit, qvlog and
# os::api) and the payload classes (velkit::protocol, their descriptor tables and the
# protobuf templates instantiated for them); in particular nothing of Boost, the standard
# library or protobuf's own code, and none of the library's internal classes.
#   exported_symbols.sh LIBRARY C_API_HEADER
set -euo pipefail
library="$1" header="$2"
symbols="$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | sort -u)"
demangled="$(c++filt <<<"$symbols")"
allowed='^(cloud::velkit::|qvlog::|os::api::|velkit::protocol::|(typeinfo|typeinfo name|vtable|VTT) for (cloud::velkit|qvlog|velkit::protocol)::|(non-virtual|virtual) thunk to (cloud::velkit|qvlog)::|descriptor_table_velkit_2dprotocol_|to_ws(\[abi:cxx11\])?\(|to_utf8(\[abi:cxx11\])?\(|tz_offset\(|.*google::protobuf::.*velkit::protocol::|_init$|_fini$)'
c_api="$(grep -oE 'VELINOR_API[^;(]*[ *][A-Za-z_][A-Za-z0-9_]* *\(' "$header" | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*) *\($/\1/')"
bad=0
while IFS= read -r name; do
  [[ -z "$name" ]] && continue
  if [[ "$name" =~ $allowed ]] || grep -qxF "$name" <<<"$c_api"; then continue; fi
  echo "exported but not public: $name"
  bad=1
done <<<"$demangled"
# Internal components are never exported, even in the public namespace.
if grep -E '^(cloud::velkit::(settings|settings_store|rest_client|connector|task_pool|ssl_context|websocket)|cloud::velkit::url_tools::)' <<<"$demangled" | head -5 | grep .; then
  echo "internal classes are exported"; bad=1
fi
for name in $c_api; do
  grep -qxF "$name" <<<"$demangled" || { echo "C API function not exported: $name"; bad=1; }
done
grep -q '^velkit::protocol::' <<<"$demangled" || { echo "payload classes not exported"; bad=1; }
grep -q '^qvlog::formatter::' <<<"$demangled" || { echo "logging interface not exported"; bad=1; }
if ((bad)); then exit 1; fi
echo "exported: $(wc -l <<<"$demangled") symbols, all public"
