// denoise_component_test.cpp - placeholder
#include <gtest/gtest.h>
