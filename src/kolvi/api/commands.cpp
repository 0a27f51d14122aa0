/*
 * Translates command numbers to names and back, and module numbers to names. Commands come from
 * one constant table expanded from KOLVI_COMMANDS, which both lookups and NamedCommands read, so
 * what they return stays valid for the program's life. Module names come from a separate switch.
 */
#include "kolvi/api/commands.h"

#include <algorithm>
#include <array>

namespace kolvi::api {

namespace {

#define KOLVI_COMMAND_ENTRY(name, number) NamedCommand{#name, number},
constexpr std::array kCommands = {KOLVI_COMMANDS(KOLVI_COMMAND_ENTRY)};
#undef KOLVI_COMMAND_ENTRY

// CommandName searches by number, so the list must stay ascending; a number
// added out of place fails the build here.
static_assert(std::ranges::is_sorted(kCommands, std::ranges::less{}, &NamedCommand::number));
// Sorting alone lets equal numbers through; they would be neighbours here, and a lookup would find
// just the first.
static_assert(std::ranges::adjacent_find(kCommands, std::ranges::equal_to{},
                                         &NamedCommand::number) == kCommands.end());

}  // namespace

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

std::span<const NamedCommand> NamedCommands() { return kCommands; }

std::string_view CommandName(uint32_t cmd) {
  auto it = std::ranges::lower_bound(kCommands, cmd, std::ranges::less{}, &NamedCommand::number);
  // lower_bound stops at the first number not below cmd: with 10 and 20 listed, 15 lands on 20, so
  // equality must be checked too.
  if (it == kCommands.end() || it->number != cmd) return {};
  return it->name;
}

std::optional<uint32_t> CommandNumber(std::string_view name) {
  // The order is by number, so a name needs a linear scan; case must match.
  for (const NamedCommand& c : kCommands) {
    if (c.name == name) return c.number;
  }
  return std::nullopt;
}

}  // namespace kolvi::api
