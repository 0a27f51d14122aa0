/*
 * Checks how command numbers are routed to modules, at run time with a table of range edges and at
 * compile time with named commands. Numbers outside the ranges route to 0.
 */
#include <gtest/gtest.h>

#include "kolvi/api/commands.h"

namespace {

using namespace kolvi::api;

TEST(ModuleIDForCmd, RoutesEveryRangeAndItsEdges) {
  struct Case {
    uint32_t cmd, module;
  };
  // Ranges are tested at their first and last number and just outside, as in 10499 to 1 and 10500
  // to 0. 15199 and 15200 touch without a gap, and the last row is the largest uint32_t.
  const Case cases[] = {
      {0, 0},      {9999, 0},   {10000, 1},  {10499, 1},       {10500, 0},  {10999, 0},  {11000, 3},
      {11499, 3},  {11500, 0},  {11999, 0},  {12000, 2},       {12499, 2},  {12500, 0},  {12999, 0},
      {13000, 4},  {13299, 4},  {13300, 0},  {13499, 0},       {13500, 5},  {13799, 5},  {13800, 0},
      {13999, 0},  {14000, 6},  {14499, 6},  {14500, 0},       {14799, 0},  {14800, 7},  {14899, 7},
      {14900, 0},  {14999, 0},  {15000, 8},  {15199, 8},       {15200, 9},  {15234, 9},  {15499, 9},
      {15500, 10}, {15599, 10}, {15600, 0},  {15699, 0},       {15700, 11}, {15799, 11}, {15800, 0},
      {16000, 0},  {16099, 0},  {16100, 13}, {16399, 13},      {16400, 14}, {16599, 14}, {16600, 0},
      {16699, 0},  {16700, 15}, {16799, 15}, {16800, 16},      {16899, 16}, {16900, 0},  {16999, 0},
      {17000, 18}, {17099, 18}, {17100, 0},  {4294967295u, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModuleIDForCmd(c.cmd), c.module) << "cmd " << c.cmd;
  }
}

TEST(ModuleIDForCmd, IsACompileTimeConstantAndNamedCommandsRouteToTheirModules) {
  static_assert(ModuleIDForCmd(CmdWideOpenCamera) == ModuleCameraWide);
  static_assert(ModuleIDForCmd(CmdAstroStartCalibration) == ModuleAstro);
  static_assert(ModuleIDForCmd(NotifyTemperature) == ModuleNotify);
  static_assert(ModuleIDForCmd(CmdTaskGetDeviceState) == ModuleTaskCenter);
  static_assert(CameraTele == 0 && CameraWide == 1);
  EXPECT_STREQ(ModuleName(ModuleIDForCmd(CmdReboot)), "RGBPower");
  // No row above yields 12. Its name must be an empty string, not null, which EXPECT_STREQ tells
  // apart.
  EXPECT_STREQ(ModuleName(12), "");
}

}  // namespace
