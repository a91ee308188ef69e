// Marks the classes and functions that libvelinor exports; everything else in the
// library has hidden visibility.
#pragma once

#define VELINOR_API __attribute__((visibility("default")))
