#pragma once
// The shared precompiled header of the test tree's test programs: the libraries' one with GoogleTest and
// GoogleMock on top (compiled with GoogleTest's definitions, which the libraries do not carry).

#include "library_pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
