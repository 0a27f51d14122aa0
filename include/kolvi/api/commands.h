#pragma once
// Module numbers, the table that routes a command number to its module, the camera
// selector and the named command numbers of the telescope protocol.

#include <cstdint>

#include "kolvi/common/export.h"

namespace kolvi::api {

inline constexpr uint32_t ModuleNone = 0;
inline constexpr uint32_t ModuleCameraTele = 1;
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
inline constexpr uint32_t ModuleShootingSchedule = 13;
inline constexpr uint32_t ModuleTaskCenter = 14;
inline constexpr uint32_t ModuleParam = 15;
inline constexpr uint32_t ModuleVoiceAssistant = 16;
inline constexpr uint32_t ModuleCameraGuide = 17;  // no command range routes here
inline constexpr uint32_t ModuleDevice = 18;

// The module that handles a command number; ModuleNone outside every range.
constexpr uint32_t ModuleIDForCmd(uint32_t cmd) {
  struct Range {
    uint32_t first, last, module;
  };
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
  for (const Range& r : ranges) {
    if (cmd >= r.first && cmd <= r.last) return r.module;
  }
  return ModuleNone;
}

// Which camera a request addresses.
using Camera = int32_t;
inline constexpr Camera CameraTele = 0;
inline constexpr Camera CameraWide = 1;

// Telephoto camera.
inline constexpr uint32_t CmdTeleOpenCamera = 10000;
inline constexpr uint32_t CmdTeleCloseCamera = 10001;
inline constexpr uint32_t CmdTelePhotograph = 10002;
inline constexpr uint32_t CmdTeleBurst = 10003;
inline constexpr uint32_t CmdTeleStopBurst = 10004;
inline constexpr uint32_t CmdTeleStartRecord = 10005;
inline constexpr uint32_t CmdTeleStopRecord = 10006;
inline constexpr uint32_t CmdTeleSetExpMode = 10007;
inline constexpr uint32_t CmdTeleGetExpMode = 10008;
inline constexpr uint32_t CmdTeleSetExp = 10009;
inline constexpr uint32_t CmdTeleGetExp = 10010;
inline constexpr uint32_t CmdTeleSetGainMode = 10011;
inline constexpr uint32_t CmdTeleGetGainMode = 10012;
inline constexpr uint32_t CmdTeleSetGain = 10013;
inline constexpr uint32_t CmdTeleGetGain = 10014;
inline constexpr uint32_t CmdTeleSetBrightness = 10015;
inline constexpr uint32_t CmdTeleGetBrightness = 10016;
inline constexpr uint32_t CmdTeleSetContrast = 10017;
inline constexpr uint32_t CmdTeleGetContrast = 10018;
inline constexpr uint32_t CmdTeleSetSaturation = 10019;
inline constexpr uint32_t CmdTeleGetSaturation = 10020;
inline constexpr uint32_t CmdTeleSetHue = 10021;
inline constexpr uint32_t CmdTeleGetHue = 10022;
inline constexpr uint32_t CmdTeleSetSharpness = 10023;
inline constexpr uint32_t CmdTeleGetSharpness = 10024;
inline constexpr uint32_t CmdTeleSetWBMode = 10025;
inline constexpr uint32_t CmdTeleGetWBMode = 10026;
inline constexpr uint32_t CmdTeleSetWBScene = 10027;
inline constexpr uint32_t CmdTeleGetWBScene = 10028;
inline constexpr uint32_t CmdTeleSetWBCT = 10029;
inline constexpr uint32_t CmdTeleGetWBCT = 10030;
inline constexpr uint32_t CmdTeleSetIRCut = 10031;
inline constexpr uint32_t CmdTeleGetIRCut = 10032;
inline constexpr uint32_t CmdTeleStartTimelapse = 10033;
inline constexpr uint32_t CmdTeleStopTimelapse = 10034;
inline constexpr uint32_t CmdTeleSetAllParams = 10035;
inline constexpr uint32_t CmdTeleGetAllParams = 10036;
inline constexpr uint32_t CmdTeleSetFeatureParam = 10037;
inline constexpr uint32_t CmdTeleGetAllFeatureParams = 10038;
inline constexpr uint32_t CmdTeleGetWorkingState = 10039;
inline constexpr uint32_t CmdTeleSetJpgQuality = 10040;
inline constexpr uint32_t CmdTelePhotoRaw = 10041;
inline constexpr uint32_t CmdTeleSetRtspBitrate = 10042;
inline constexpr uint32_t CmdTeleSwitchResolution = 10047;
inline constexpr uint32_t CmdTeleSwitchFramerate = 10048;
inline constexpr uint32_t CmdTeleSwitchCropRatio = 10049;
inline constexpr uint32_t CmdTeleSetPreviewQuality = 10050;

// Astronomy.
inline constexpr uint32_t CmdAstroStartCalibration = 11000;
inline constexpr uint32_t CmdAstroStopCalibration = 11001;
inline constexpr uint32_t CmdAstroStartGotoDSO = 11002;
inline constexpr uint32_t CmdAstroStartGotoSolar = 11003;
inline constexpr uint32_t CmdAstroStopGoto = 11004;
inline constexpr uint32_t CmdAstroStartLiveStacking = 11005;
inline constexpr uint32_t CmdAstroStopLiveStacking = 11006;
inline constexpr uint32_t CmdAstroStartRawDark = 11007;
inline constexpr uint32_t CmdAstroStopRawDark = 11008;
inline constexpr uint32_t CmdAstroGoLive = 11010;
inline constexpr uint32_t CmdAstroStartOneClickGoto = 11013;
inline constexpr uint32_t CmdAstroStopOneClickGoto = 11015;
inline constexpr uint32_t CmdAstroStartEqSolving = 11018;
inline constexpr uint32_t CmdAstroStopEqSolving = 11019;
inline constexpr uint32_t CmdAstroStartAiEnhance = 11029;
inline constexpr uint32_t CmdAstroStopAiEnhance = 11030;
inline constexpr uint32_t CmdAstroStartMosaic = 11031;
inline constexpr uint32_t CmdAstroStartSkyFinder = 11047;
inline constexpr uint32_t CmdAstroStopSkyFinder = 11048;

// Wide-angle camera.
inline constexpr uint32_t CmdWideOpenCamera = 12000;
inline constexpr uint32_t CmdWideCloseCamera = 12001;
inline constexpr uint32_t CmdWideSetExpMode = 12002;
inline constexpr uint32_t CmdWideGetExpMode = 12003;
inline constexpr uint32_t CmdWideSetExp = 12004;
inline constexpr uint32_t CmdWideGetExp = 12005;
inline constexpr uint32_t CmdWideSetGain = 12006;
inline constexpr uint32_t CmdWideGetGain = 12007;
inline constexpr uint32_t CmdWidePhotograph = 12022;
inline constexpr uint32_t CmdWideBurst = 12023;
inline constexpr uint32_t CmdWideStopBurst = 12024;
inline constexpr uint32_t CmdWideGetAllParams = 12027;
inline constexpr uint32_t CmdWideSetAllParams = 12028;
inline constexpr uint32_t CmdWidePhotoRaw = 12029;
inline constexpr uint32_t CmdWideStartRecord = 12030;
inline constexpr uint32_t CmdWideStopRecord = 12031;

// System settings.
inline constexpr uint32_t CmdSystemSetTime = 13000;
inline constexpr uint32_t CmdSystemSetTimeZone = 13001;
inline constexpr uint32_t CmdSystemSetMtpMode = 13002;
inline constexpr uint32_t CmdSystemSetCpuMode = 13003;
inline constexpr uint32_t CmdSystemSetMasterLock = 13004;
inline constexpr uint32_t CmdSystemSetLocation = 13010;

// Lights and power.
inline constexpr uint32_t CmdRGBOn = 13500;
inline constexpr uint32_t CmdRGBOff = 13501;
inline constexpr uint32_t CmdPowerDown = 13502;
inline constexpr uint32_t CmdReboot = 13505;

// Motors.
inline constexpr uint32_t CmdMotorRun = 14000;
inline constexpr uint32_t CmdMotorGetPosition = 14001;
inline constexpr uint32_t CmdMotorStop = 14002;
inline constexpr uint32_t CmdMotorReset = 14003;
inline constexpr uint32_t CmdMotorChangeSpeed = 14004;
inline constexpr uint32_t CmdMotorChangeDirection = 14005;
inline constexpr uint32_t CmdMotorJoystick = 14006;
inline constexpr uint32_t CmdMotorJoystickFixedAngle = 14007;
inline constexpr uint32_t CmdMotorJoystickStop = 14008;
inline constexpr uint32_t CmdMotorDualCameraLinkage = 14009;

// Tracking and sentry.
inline constexpr uint32_t CmdTrackStart = 14800;
inline constexpr uint32_t CmdTrackStop = 14801;
inline constexpr uint32_t CmdSentryStart = 14802;
inline constexpr uint32_t CmdSentryStop = 14803;
inline constexpr uint32_t CmdSwitchMainPreview = 14809;

// Focus.
inline constexpr uint32_t CmdFocusAutoFocus = 15000;
inline constexpr uint32_t CmdFocusManualSingle = 15001;
inline constexpr uint32_t CmdFocusStartManualCont = 15002;
inline constexpr uint32_t CmdFocusStopManualCont = 15003;
inline constexpr uint32_t CmdFocusStartAstroAF = 15004;
inline constexpr uint32_t CmdFocusStopAstroAF = 15005;
inline constexpr uint32_t CmdFocusGetUserInfinity = 15011;
inline constexpr uint32_t CmdFocusSetUserInfinity = 15012;

// Notifications that the telescope sends.
inline constexpr uint32_t NotifySDCardInfo = 15203;
inline constexpr uint32_t NotifyStateCaptureRawDark = 15206;
inline constexpr uint32_t NotifyStateAstroGoto = 15211;
inline constexpr uint32_t NotifyTrackResult = 15225;
inline constexpr uint32_t NotifyPowerOff = 15229;
inline constexpr uint32_t NotifyTemperature = 15243;
inline constexpr uint32_t NotifyCalibrationResult = 15256;

// Panorama.
inline constexpr uint32_t CmdPanoStartGrid = 15500;
inline constexpr uint32_t CmdPanoStop = 15501;
inline constexpr uint32_t CmdPanoStartStitch = 15503;
inline constexpr uint32_t CmdPanoStopStitch = 15504;
inline constexpr uint32_t CmdPanoStartFraming = 15509;
inline constexpr uint32_t CmdPanoStopFraming = 15510;
inline constexpr uint32_t CmdPanoResetFraming = 15511;
inline constexpr uint32_t CmdPanoUpdateFramingRect = 15512;

// Task centre.
inline constexpr uint32_t CmdTaskStartTask = 16400;
inline constexpr uint32_t CmdTaskStopTask = 16401;
inline constexpr uint32_t CmdTaskSwitchMode = 16402;
inline constexpr uint32_t CmdTaskSwitchTech = 16403;
inline constexpr uint32_t CmdTaskGetDeviceState = 16405;

}  // namespace kolvi::api

namespace kolvi::api {

// The constant's name of a module number without its prefix ("CameraWide"), or
// empty for a number that names no module.
KOLVI_EXPORT const char* ModuleName(uint32_t module);

}  // namespace kolvi::api
