#include "kolvi/api/commands.h"

namespace kolvi::api {

const char* ModuleName(uint32_t module) {
  switch (module) {
    case ModuleNone: return "None";
    case ModuleCameraTele: return "CameraTele";
    case ModuleCameraWide: return "CameraWide";
    case ModuleAstro: return "Astro";
    case ModuleSystem: return "System";
    case ModuleRGBPower: return "RGBPower";
    case ModuleMotor: return "Motor";
    case ModuleTrack: return "Track";
    case ModuleFocus: return "Focus";
    case ModuleNotify: return "Notify";
    case ModulePanorama: return "Panorama";
    case ModuleITips: return "ITips";
    case ModuleShootingSchedule: return "ShootingSchedule";
    case ModuleTaskCenter: return "TaskCenter";
    case ModuleParam: return "Param";
    case ModuleVoiceAssistant: return "VoiceAssistant";
    case ModuleCameraGuide: return "CameraGuide";
    case ModuleDevice: return "Device";
    default: return "";
  }
}

}  // namespace kolvi::api
