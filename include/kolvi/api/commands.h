/*
 * Turns a telescope command number into the module that handles it and, in both directions, into a
 * readable name. Routing and naming are independent: the range table covers whole blocks of
 * numbers while the macro list holds single ones, so a number can route without having a name, as
 * 15700 does. The list is expanded here into typed constants, and its macros stay defined for code
 * that includes this header to expand again. A new command needs one line in its group, and a new
 * table row only when its number lies outside the present ranges. The constants and the routing
 * work at compile time and keep no state.
 */
#pragma once
// Module numbers, the table that routes a command number to its module, the camera
// selector and the named command numbers of the telescope protocol. The names are
// one list (KOLVI_COMMANDS) from which both the constants and the name table come.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kolvi/common/export.h"

namespace kolvi::api {

// Doubles as the "no route" result of ModuleIDForCmd, so no real module may take the value 0.
inline constexpr uint32_t ModuleNone = 0;
inline constexpr uint32_t ModuleCameraTele = 1;
// Module numbers do not follow the order of the command blocks: this module is 2 but owns the
// 12000 block, while module 3 owns 11000. The module therefore has to be looked up and cannot be
// computed from the command number.
inline constexpr uint32_t ModuleCameraWide = 2;
inline constexpr uint32_t ModuleAstro = 3;
inline constexpr uint32_t ModuleSystem = 4;
inline constexpr uint32_t ModuleRGBPower = 5;
inline constexpr uint32_t ModuleMotor = 6;
inline constexpr uint32_t ModuleTrack = 7;
inline constexpr uint32_t ModuleFocus = 8;
inline constexpr uint32_t ModuleNotify = 9;
inline constexpr uint32_t ModulePanorama = 10;
inline constexpr uint32_t ModuleITips = 11;
// The numbering jumps from 11 to 13, so code that loops over module numbers or indexes an array by
// them must allow for the gap.
inline constexpr uint32_t ModuleShootingSchedule = 13;
inline constexpr uint32_t ModuleTaskCenter = 14;
inline constexpr uint32_t ModuleParam = 15;
inline constexpr uint32_t ModuleVoiceAssistant = 16;
inline constexpr uint32_t ModuleCameraGuide = 17;  // no command range routes here
// The highest module number; an array indexed directly by module number needs 19 slots, 0 to 18.
inline constexpr uint32_t ModuleDevice = 18;

// The module that handles a command number; ModuleNone outside every range.
constexpr uint32_t ModuleIDForCmd(uint32_t cmd) {
  // One row of the routing table; both ends belong to the range.
  struct Range {
    // The rows below fill these fields by position, and all three have the same type, so values in
    // the wrong order would still compile.
    uint32_t first, last, module;
  };
  // The ranges do not overlap, so a number matches one row at most. Some touch, which makes the
  // exact ends matter: 15199 goes to ModuleFocus and 15200 to ModuleNotify. Others leave gaps,
  // such as 14500 to 14799. A range is wider than the commands named in it, so a further number
  // inside one routes without a change here.
  constexpr Range ranges[] = {
      {10000, 10499, ModuleCameraTele},     {11000, 11499, ModuleAstro},
      {12000, 12499, ModuleCameraWide},     {13000, 13299, ModuleSystem},
      {13500, 13799, ModuleRGBPower},       {14000, 14499, ModuleMotor},
      {14800, 14899, ModuleTrack},          {15000, 15199, ModuleFocus},
      {15200, 15499, ModuleNotify},         {15500, 15599, ModulePanorama},
      {15700, 15799, ModuleITips},          {16100, 16399, ModuleShootingSchedule},
      {16400, 16599, ModuleTaskCenter},     {16700, 16799, ModuleParam},
      {16800, 16899, ModuleVoiceAssistant}, {17000, 17099, ModuleDevice},
  };
  // The first matching row wins, so if two rows ever overlapped, the earlier one would silently
  // take the shared numbers. For 12022 the first two rows fail and the third, 12000 to 12499,
  // returns ModuleCameraWide, which is 2.
  for (const Range& r : ranges) {
    // Both comparisons include the end: 10499 still gives ModuleCameraTele, while 10500 matches no
    // row.
    if (cmd >= r.first && cmd <= r.last) return r.module;
  }
  // Reached for numbers below 10000, above 17099 or in a gap. Nothing else signals the failure, so
  // a caller that needs a real module must compare the result with ModuleNone.
  return ModuleNone;
}

// Which camera a request addresses.
using Camera = int32_t;
// Camera values are one less than the matching module numbers (0 against ModuleCameraTele's 1).
// Camera is a plain integer alias, so the compiler does not stop one from being passed for the
// other.
inline constexpr Camera CameraTele = 0;
inline constexpr Camera CameraWide = 1;

// KOLVI_COMMANDS(X) calls X(Name, number) for each named command; every group
// below keeps its numbers ascending and the groups follow each other in order.

// Telephoto camera.
#define KOLVI_COMMANDS_TELE(X)         \
  X(CmdTeleOpenCamera, 10000)          \
  X(CmdTeleCloseCamera, 10001)         \
  X(CmdTelePhotograph, 10002)          \
  X(CmdTeleBurst, 10003)               \
  X(CmdTeleStopBurst, 10004)           \
  X(CmdTeleStartRecord, 10005)         \
  X(CmdTeleStopRecord, 10006)          \
  X(CmdTeleSetExpMode, 10007)          \
  X(CmdTeleGetExpMode, 10008)          \
  X(CmdTeleSetExp, 10009)              \
  X(CmdTeleGetExp, 10010)              \
  X(CmdTeleSetGainMode, 10011)         \
  X(CmdTeleGetGainMode, 10012)         \
  X(CmdTeleSetGain, 10013)             \
  X(CmdTeleGetGain, 10014)             \
  X(CmdTeleSetBrightness, 10015)       \
  X(CmdTeleGetBrightness, 10016)       \
  X(CmdTeleSetContrast, 10017)         \
  X(CmdTeleGetContrast, 10018)         \
  X(CmdTeleSetSaturation, 10019)       \
  X(CmdTeleGetSaturation, 10020)       \
  X(CmdTeleSetHue, 10021)              \
  X(CmdTeleGetHue, 10022)              \
  X(CmdTeleSetSharpness, 10023)        \
  X(CmdTeleGetSharpness, 10024)        \
  X(CmdTeleSetWBMode, 10025)           \
  X(CmdTeleGetWBMode, 10026)           \
  X(CmdTeleSetWBScene, 10027)          \
  X(CmdTeleGetWBScene, 10028)          \
  X(CmdTeleSetWBCT, 10029)             \
  X(CmdTeleGetWBCT, 10030)             \
  X(CmdTeleSetIRCut, 10031)            \
  X(CmdTeleGetIRCut, 10032)            \
  X(CmdTeleStartTimelapse, 10033)      \
  X(CmdTeleStopTimelapse, 10034)       \
  X(CmdTeleSetAllParams, 10035)        \
  X(CmdTeleGetAllParams, 10036)        \
  X(CmdTeleSetFeatureParam, 10037)     \
  X(CmdTeleGetAllFeatureParams, 10038) \
  X(CmdTeleGetWorkingState, 10039)     \
  X(CmdTeleSetJpgQuality, 10040)       \
  X(CmdTelePhotoRaw, 10041)            \
  X(CmdTeleSetRtspBitrate, 10042)      \
  X(CmdTeleSwitchResolution, 10047)    \
  X(CmdTeleSwitchFramerate, 10048)     \
  X(CmdTeleSwitchCropRatio, 10049)     \
  X(CmdTeleSetPreviewQuality, 10050)

// Astronomy.
#define KOLVI_COMMANDS_ASTRO(X)       \
  X(CmdAstroStartCalibration, 11000)  \
  X(CmdAstroStopCalibration, 11001)   \
  X(CmdAstroStartGotoDSO, 11002)      \
  X(CmdAstroStartGotoSolar, 11003)    \
  X(CmdAstroStopGoto, 11004)          \
  X(CmdAstroStartLiveStacking, 11005) \
  X(CmdAstroStopLiveStacking, 11006)  \
  X(CmdAstroStartRawDark, 11007)      \
  X(CmdAstroStopRawDark, 11008)       \
  X(CmdAstroGoLive, 11010)            \
  X(CmdAstroStartOneClickGoto, 11013) \
  X(CmdAstroStopOneClickGoto, 11015)  \
  X(CmdAstroStartEqSolving, 11018)    \
  X(CmdAstroStopEqSolving, 11019)     \
  X(CmdAstroStartAiEnhance, 11029)    \
  X(CmdAstroStopAiEnhance, 11030)     \
  X(CmdAstroStartMosaic, 11031)       \
  X(CmdAstroStartSkyFinder, 11047)    \
  X(CmdAstroStopSkyFinder, 11048)

// Wide-angle camera.
#define KOLVI_COMMANDS_WIDE(X)  \
  X(CmdWideOpenCamera, 12000)   \
  X(CmdWideCloseCamera, 12001)  \
  X(CmdWideSetExpMode, 12002)   \
  X(CmdWideGetExpMode, 12003)   \
  X(CmdWideSetExp, 12004)       \
  X(CmdWideGetExp, 12005)       \
  X(CmdWideSetGain, 12006)      \
  X(CmdWideGetGain, 12007)      \
  X(CmdWidePhotograph, 12022)   \
  X(CmdWideBurst, 12023)        \
  X(CmdWideStopBurst, 12024)    \
  X(CmdWideGetAllParams, 12027) \
  X(CmdWideSetAllParams, 12028) \
  X(CmdWidePhotoRaw, 12029)     \
  X(CmdWideStartRecord, 12030)  \
  X(CmdWideStopRecord, 12031)

// System settings.
#define KOLVI_COMMANDS_SYSTEM(X)   \
  X(CmdSystemSetTime, 13000)       \
  X(CmdSystemSetTimeZone, 13001)   \
  X(CmdSystemSetMtpMode, 13002)    \
  X(CmdSystemSetCpuMode, 13003)    \
  X(CmdSystemSetMasterLock, 13004) \
  X(CmdSystemSetLocation, 13010)

// Lights and power.
#define KOLVI_COMMANDS_RGB_POWER(X) \
  X(CmdRGBOn, 13500)                \
  X(CmdRGBOff, 13501)               \
  X(CmdPowerDown, 13502)            \
  X(CmdReboot, 13505)

// Motors.
#define KOLVI_COMMANDS_MOTOR(X)        \
  X(CmdMotorRun, 14000)                \
  X(CmdMotorGetPosition, 14001)        \
  X(CmdMotorStop, 14002)               \
  X(CmdMotorReset, 14003)              \
  X(CmdMotorChangeSpeed, 14004)        \
  X(CmdMotorChangeDirection, 14005)    \
  X(CmdMotorJoystick, 14006)           \
  X(CmdMotorJoystickFixedAngle, 14007) \
  X(CmdMotorJoystickStop, 14008)       \
  X(CmdMotorDualCameraLinkage, 14009)

// Tracking and sentry.
#define KOLVI_COMMANDS_TRACK(X) \
  X(CmdTrackStart, 14800)       \
  X(CmdTrackStop, 14801)        \
  X(CmdSentryStart, 14802)      \
  X(CmdSentryStop, 14803)       \
  X(CmdSwitchMainPreview, 14809)

// Focus.
#define KOLVI_COMMANDS_FOCUS(X)     \
  X(CmdFocusAutoFocus, 15000)       \
  X(CmdFocusManualSingle, 15001)    \
  X(CmdFocusStartManualCont, 15002) \
  X(CmdFocusStopManualCont, 15003)  \
  X(CmdFocusStartAstroAF, 15004)    \
  X(CmdFocusStopAstroAF, 15005)     \
  X(CmdFocusGetUserInfinity, 15011) \
  X(CmdFocusSetUserInfinity, 15012)

// Notifications that the telescope sends.
#define KOLVI_COMMANDS_NOTIFY(X)      \
  X(NotifySDCardInfo, 15203)          \
  X(NotifyStateCaptureRawDark, 15206) \
  X(NotifyStateAstroGoto, 15211)      \
  X(NotifyTrackResult, 15225)         \
  X(NotifyPowerOff, 15229)            \
  X(NotifyTemperature, 15243)         \
  X(NotifyCalibrationResult, 15256)

// Panorama.
#define KOLVI_COMMANDS_PANORAMA(X) \
  X(CmdPanoStartGrid, 15500)       \
  X(CmdPanoStop, 15501)            \
  X(CmdPanoStartStitch, 15503)     \
  X(CmdPanoStopStitch, 15504)      \
  X(CmdPanoStartFraming, 15509)    \
  X(CmdPanoStopFraming, 15510)     \
  X(CmdPanoResetFraming, 15511)    \
  X(CmdPanoUpdateFramingRect, 15512)

// Task centre.
#define KOLVI_COMMANDS_TASK(X) \
  X(CmdTaskStartTask, 16400)   \
  X(CmdTaskStopTask, 16401)    \
  X(CmdTaskSwitchMode, 16402)  \
  X(CmdTaskSwitchTech, 16403)  \
  X(CmdTaskGetDeviceState, 16405)

// Every named command number, in ascending order.
#define KOLVI_COMMANDS(X)     \
  KOLVI_COMMANDS_TELE(X)      \
  KOLVI_COMMANDS_ASTRO(X)     \
  KOLVI_COMMANDS_WIDE(X)      \
  KOLVI_COMMANDS_SYSTEM(X)    \
  KOLVI_COMMANDS_RGB_POWER(X) \
  KOLVI_COMMANDS_MOTOR(X)     \
  KOLVI_COMMANDS_TRACK(X)     \
  KOLVI_COMMANDS_FOCUS(X)     \
  KOLVI_COMMANDS_NOTIFY(X)    \
  KOLVI_COMMANDS_PANORAMA(X)  \
  KOLVI_COMMANDS_TASK(X)

// Turns one list entry into one constant: X(CmdWideOpenCamera, 12000) becomes an inline constexpr
// uint32_t CmdWideOpenCamera equal to 12000. The semicolon belongs in this macro because the list
// puts no separator between entries.
#define KOLVI_COMMAND_CONSTANT(name, number) inline constexpr uint32_t name = number;
// The macro's name is passed down through each group and expands only where an entry supplies its
// arguments. A name listed twice fails to compile here as a redefinition, but a number listed
// twice under different names does not.
KOLVI_COMMANDS(KOLVI_COMMAND_CONSTANT)
#undef KOLVI_COMMAND_CONSTANT

// The constant's name of a module number without its prefix ("CameraWide"), or
// empty for a number that names no module.
KOLVI_EXPORT const char* ModuleName(uint32_t module);

// Pairs a listed constant's spelling with its value, for lookups at run time, when the constant's
// own name is no longer available.
struct NamedCommand {
  // A view that owns no characters: the text it refers to must outlive every copy of the entry.
  std::string_view name;  // the constant's name ("CmdWideOpenCamera")
  // The key by which NamedCommands orders its entries.
  uint32_t number;
};

// Every named command, ascending by number.
KOLVI_EXPORT std::span<const NamedCommand> NamedCommands();

// The constant's name of a command number, or empty when it has none.
KOLVI_EXPORT std::string_view CommandName(uint32_t cmd);

// The number of the constant with exactly that name.
KOLVI_EXPORT std::optional<uint32_t> CommandNumber(std::string_view name);

}  // namespace kolvi::api
