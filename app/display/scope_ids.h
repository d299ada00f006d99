// Numbers of the scope panel that the AI window and the replay window share:
// its context menus and commands, and its dialogs with their controls. Every
// control carries its number as its objectName.
#pragma once

namespace morvik {

// ---- context menus ---------------------------------------------------------
constexpr int IDR_SCOPE_WAVE_MENU = 311;   // waveform shown
constexpr int IDR_SCOPE_DIGIT_MENU = 315;  // numbers shown

// ---- commands of both menus --------------------------------------------------
constexpr int ID_SCOPE_SEL_LINE = 32772;    // "选择显示波形"
constexpr int ID_SCOPE_AUTO_RANGE = 32774;  // "自动量程"
constexpr int ID_SCOPE_WAVE_MODE = 32782;   // "波形显示"
constexpr int ID_SCOPE_DIGIT_MODE = 32783;  // "数字显示"
constexpr int ID_SCOPE_DRAW_LEN = 32785;    // "显示点数"
constexpr int ID_SCOPE_VOLT_MODE = 32788;   // "电压值显示"
constexpr int ID_SCOPE_HEX_MODE = 32789;    // "十六进制显示"
// Added to both menus after the commands above.
constexpr int ID_SCOPE_FIT_ALL = 32790;       // "全部显示"
constexpr int ID_SCOPE_ZOOM_IN = 32791;       // "放大"
constexpr int ID_SCOPE_ZOOM_OUT = 32792;      // "缩小"
constexpr int ID_SCOPE_AXIS_SECONDS = 32793;  // "时间轴(秒)"
constexpr int ID_SCOPE_AXIS_SAMPLES = 32794;  // "时间轴(采样点)"
constexpr int ID_SCOPE_JUMP = 32795;          // "跳转到时间…"
constexpr int ID_SCOPE_EXPORT = 32796;        // "导出…"
constexpr int ID_SCOPE_STATS = 32797;         // "通道统计…"
constexpr int ID_SCOPE_FFT = 32798;           // "频谱(FFT)…"
// The live display's trigger, last in the waveform menu.
constexpr int ID_SCOPE_TRIGGER = 32810;  // "触发…"

// ---- dialogs -----------------------------------------------------------------
constexpr int IDD_SCOPE_EXPORT = 340;   // "导出"
constexpr int IDD_SCOPE_STATS = 341;    // "通道统计"
constexpr int IDD_SCOPE_FFT = 342;      // "频谱(FFT)"
constexpr int IDD_SCOPE_JUMP = 343;     // "跳转到时间"
constexpr int IDD_SCOPE_TRIGGER = 350;  // "触发"

// Buttons of every dialog.
constexpr int IDC_SCOPE_OK = 1;      // "确定"
constexpr int IDC_SCOPE_CANCEL = 2;  // "取消" / "关闭"

// "导出" (340)
constexpr int IDC_EXPORT_VISIBLE = 1201;  // radio "可见范围"
constexpr int IDC_EXPORT_CURSORS = 1202;  // radio "两光标之间"
constexpr int IDC_EXPORT_CSV = 1203;      // radio "CSV数据(电压)"
constexpr int IDC_EXPORT_PNG = 1204;      // radio "PNG图片"
constexpr int IDC_EXPORT_PATH = 1205;     // edit: the file
constexpr int IDC_EXPORT_BROWSE = 1206;   // "浏览…"
constexpr int IDC_EXPORT_RANGE = 1207;    // read-only: the scans the choice covers

// "通道统计" (341)
constexpr int IDC_STATS_TABLE = 1211;    // one row per shown channel
constexpr int IDC_STATS_RANGE = 1212;    // the scans measured
constexpr int IDC_STATS_VISIBLE = 1213;  // radio "可见范围"
constexpr int IDC_STATS_CURSORS = 1214;  // radio "两光标之间"
constexpr int IDC_STATS_ALL = 1215;      // radio "整个数据块" (live panels only, their default)

// "频谱(FFT)" (342)
constexpr int IDC_FFT_CHANNEL = 1221;   // channel choice
constexpr int IDC_FFT_PLOT = 1222;      // the spectrum
constexpr int IDC_FFT_PEAK = 1223;      // strongest frequency
constexpr int IDC_FFT_INFO = 1224;      // points, resolution
constexpr int IDC_FFT_WINDOW = 1260;    // window choice
constexpr int IDC_FFT_POINTS = 1261;    // transform size ("自动" = the largest power of two that fits)
constexpr int IDC_FFT_ZERO_PAD = 1262;  // check: zeros after the samples up to the size
constexpr int IDC_FFT_UNIT = 1263;      // "V" / "dBV"
constexpr int IDC_FFT_AVERAGE = 1264;   // spectra averaged
constexpr int IDC_FFT_VISIBLE = 1265;   // radio "可见范围"
constexpr int IDC_FFT_CURSORS = 1266;   // radio "两光标之间"
constexpr int IDC_FFT_ALL = 1268;       // radio "全部数据" (the whole block live)
constexpr int IDC_FFT_CURSOR = 1267;    // the reading under the spectrum's cursor

// "跳转到时间" (343)
constexpr int IDC_JUMP_TIME = 1231;  // seconds from the start

// "触发" (350)
constexpr int IDC_TRIGGER_ON = 1271;       // check "启用触发"
constexpr int IDC_TRIGGER_CHANNEL = 1272;  // channel choice
constexpr int IDC_TRIGGER_LEVEL = 1273;    // level in volts
constexpr int IDC_TRIGGER_RISING = 1274;   // radio "上升沿"
constexpr int IDC_TRIGGER_FALLING = 1275;  // radio "下降沿"
constexpr int IDC_TRIGGER_PRE = 1276;      // pre-trigger position, per cent of the width
constexpr int IDC_TRIGGER_MODE = 1277;     // "自动" / "正常" / "单次"
constexpr int IDC_TRIGGER_REARM = 1278;    // "重新单次"
constexpr int IDC_TRIGGER_STATE = 1279;    // what the trigger is doing

}  // namespace morvik
