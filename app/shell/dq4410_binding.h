// Morvik's binding to the driver library. libDQ4410_64.so is loaded at run
// time and every export is bound through DQ4410_GetProcByOrdinal, by ordinal
// only; the one symbol looked up by name is DQ4410_GetProcByOrdinal itself.
//
// The library is taken from $DQ4410_LIBRARY when that is set, else from the
// folder of the executable.
#pragma once

#include <QString>

#include "dq4410.h"

namespace morvik {

struct DQ4410Api {
    decltype(&::DQ4410_DeviceOpen) DeviceOpen = nullptr;                              // 1
    decltype(&::DQ4410_DeviceClose) DeviceClose = nullptr;                            // 2
    decltype(&::BulkRead) BulkRead = nullptr;                                         // 3
    decltype(&::DQ4410_GetDeviceCount) GetDeviceCount = nullptr;                      // 4
    decltype(&::DQ4410_GetDevicePhyID) GetDevicePhyID = nullptr;                      // 5
    decltype(&::DQ4410_GetErrorString) GetErrorString = nullptr;                      // 6
    decltype(&::DQ4410_AI_InitChan) AI_InitChan = nullptr;                            // 7
    decltype(&::DQ4410_AI_CfgTiming) AI_CfgTiming = nullptr;                          // 8
    decltype(&::DQ4410_AI_Start) AI_Start = nullptr;                                  // 9
    decltype(&::DQ4410_AI_Stop) AI_Stop = nullptr;                                    // 10
    decltype(&::DQ4410_AI_Read) AI_Read = nullptr;                                    // 11
    decltype(&::DQ4410_AI_RegisterNSamplesEvent) AI_RegisterNSamplesEvent = nullptr;  // 12
    decltype(&::DQ4410_AI_WaitSamplesEvent) AI_WaitSamplesEvent = nullptr;            // 13
    decltype(&::DQ4410_AI_RegisterEventDone) AI_RegisterEventDone = nullptr;          // 14
    decltype(&::DQ4410_AI_WaitDoneEvent) AI_WaitDoneEvent = nullptr;                  // 15
    decltype(&::DQ4410_AI_CfgDigEdgeTrig) AI_CfgDigEdgeTrig = nullptr;                // 16
    decltype(&::DQ4410_AI_DisableTrig) AI_DisableTrig = nullptr;                      // 17
    decltype(&::BulkWrite) BulkWrite = nullptr;                                       // 18
    decltype(&::DQ4410_AI_ConvLsbToVolt) AI_ConvLsbToVolt = nullptr;                  // 19
    decltype(&::DQ4410_AI_CfgDigAreaTrig) AI_CfgDigAreaTrig = nullptr;                // 20
    decltype(&::SetInterface) SetInterface = nullptr;                                 // 21
    decltype(&::USB_Reset) USB_Reset = nullptr;                                       // 22
    decltype(&::DQ4410_DIO_Write) DIO_Write = nullptr;                                // 32
    decltype(&::DQ4410_DIO_Read) DIO_Read = nullptr;                                  // 33
    decltype(&::DQ4410_AO_InitChan) AO_InitChan = nullptr;                            // 40
    decltype(&::DQ4410_AO_Write) AO_Write = nullptr;                                  // 41
    decltype(&::DQ4410_AO_Start) AO_Start = nullptr;                                  // 42
    decltype(&::DQ4410_AO_Stop) AO_Stop = nullptr;                                    // 43
    decltype(&::DQ4410_AO_RegisterEventDone) AO_RegisterEventDone = nullptr;          // 44
    decltype(&::DQ4410_AO_WaitDoneEvent) AO_WaitDoneEvent = nullptr;                  // 45
};

// The environment variable that names the library file to load instead of
// the one beside the executable.
inline constexpr const char kLibraryVariable[] = "DQ4410_LIBRARY";

// Where the library is looked for: $DQ4410_LIBRARY, else
// <folder of the executable>/libDQ4410_64.so, else (an installed Morvik) the
// library in the install prefix's library folder.
QString DQ4410LibraryPath();

// Loads the library and binds every export. On failure returns false and
// fills *error with a message naming the file and what is missing. Loading
// again after success does nothing and returns true.
bool LoadDQ4410Library(QString* error);

// The bound exports; valid after LoadDQ4410Library succeeded.
const DQ4410Api& Lib();

}  // namespace morvik
