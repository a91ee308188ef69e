// The one shape of a library log statement: test the level first, then build the text,
// which starts with the source file's base name, the line in parentheses and a blank.
//
//   QVLOG(log_, qvlog::levels::err) << "failed to connect: " << e.what();
#pragma once

#include "qvlog/sink.h"

#define QVLOG(sublogger, lvl)        \
  if (!(sublogger).is_logged(lvl)) { \
  } else                             \
    (sublogger).log(lvl) << __FILE_NAME__ << "(" << __LINE__ << ") "
