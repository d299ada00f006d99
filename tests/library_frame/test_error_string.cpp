// Status texts: every record's GBK bytes, the fallback, and the cut rule.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "dq4410.h"

namespace {

// Compares what DQ4410_GetErrorString writes with a table of codes and readable UTF-8 texts. toGbk
// turns a table text into the bytes expected, text() fetches the library's bytes through a roomy
// buffer, and the tests set one against the other for known and unknown codes. The cut and
// zero-length tests call the library directly, because they must look at the raw buffer beyond the
// terminator.
struct Expected {
    int code;
    const char* utf8;
    // Bytes without the terminator, two per Chinese character or full-width comma and one per
    // ASCII character: "分频数为0" is 4 * 2 + 1 = 9.
    unsigned gbkLength;
};

// The whole table in search order, texts as UTF-8.
const Expected kTable[] = {
    {0, "正确，没有错误", 14},
    {-20001, "没有设备板卡", 12},
    {-20002, "设备句柄错误", 12},
    {-20003, "获得设备地址错误", 16},
    {-20004, "没有找到设备驱动", 16},
    {-20005, "参数指针错误为空", 16},
    {-20007, "输出缓冲区太小", 14},
    {-20008, "设置时钟源错误", 14},
    {-20009, "设置触发沿错误", 14},
    {-20010, "设置时钟设置方向错误", 20},
    {-20011, "设置触发源错误", 14},
    {-20012, "设置触发方向错误", 16},
    {-20013, "设置触发斜率错误", 16},
    {-20014, "设置触发沿错错误", 16},
    {-20015, "设备错误反馈", 12},
    {-20016, "同步时钟输出参数错误", 20},
    {-20017, "分频数为0", 9},
    {-20018, "触发通道错误", 12},
    {-20019, "超时", 4},
    {-20020, "Pxi Trigger设置错误", 19},
    {-20021, "设置基地址错误", 14},
    {-20022, "参数不在范围内", 14},
    {80001, "温度超限", 8},
    {-20023, "设置通道号设置错误", 18},
    {-20024, "设置重复打开板卡", 16},
    {-20025, "还没有停止，重复启动", 20},
    {-20026, "设置频率错误", 12},
    {-20027, "设置量程错误", 12},
    {-20028, "设置AI 模式错误", 15},
    {-20029, "设置触发模式错误", 16},
    {-20030, "设置触发类型错误", 16},
    {-20031, "正在工作中", 10},
    {-20032, "没有注册等待消息", 16},
    {-20033, "AI 还没有启动", 13},
    {-20034, "设置增益错误", 12},
    {-20035, "AI 在别的应用程序中没有释放", 27},
    {-20036, "AI 没有初始化", 13},
    {-20037, "AI 已经运行", 11},
    {-20038, "设置填充模式错误", 16},
    {-20039, "AI 采集模式错误", 15},
    {-20040, "AI 设置内部空间太大", 19},
    {-20041, "AI 驱动反馈错误", 15},
    {-20042, "没有配置AI_CfgTiming函数", 24},
    {-20043, "DIO 设置方向错误", 16},
    {-20044, "CNT 模式设置错误", 16},
    {-20045, "AI 缓冲区溢出", 13},
    {-20046, "AI 测量最小值设置错误", 21},
    {-20047, "AI 测量最大值设置错误", 21},
    {-20048, "AI 测量最小值和最大设置异常", 27},
    {-20049, "AO 输出最小值设置错误", 21},
    {-20050, "AO 输出最大值设置错误", 21},
    {-20051, "AO 输出最小值和最大设置异常", 27},
    {-20052, "AO 已经运行", 11},
    {-20053, "AO 在别的应用程序中没有释放", 27},
    {-20054, "AO 没有初始化", 13},
    {-20055, "AO 还没有启动", 13},
    {-20056, "AO 设置内部空间太大", 19},
    {-20057, "AO 停止模式错误", 15},
    {-20058, "开辟空间不足", 12},
    {-20059, "AI 单次采集超过最大值", 21},
    {-20060, "AI 单次采集超过最小值", 21},
    {-20061, "文件创建失败", 12},
    {-20062, "文件打开失败", 12},
    {-20063, "不是此文件类型", 14},
    {-20064, "参考时钟没有导入", 16},
    {-20065, "PxiTrigger 已经占用", 19},
    {-20066, "设置PxiTrigger 超过0~7限制", 26},
    {-20067, "设置PxiTrigger 功能错误", 23},
    {-20068, "设置PxiTrigger 方向失败", 23},
    {-20069, "没有此启动信号", 14},
    {-20070, "超过RAM最大值", 13},
    {-20071, "没有设置段信息", 14},
    {-20072, "校准禁止状态", 12},
    {-20073, "校准失败", 8},
    {-20074, "触发电平超限", 12},
    {-20075, "触发点数超限", 12},
    {-20076, "没有配置功能", 12},
    {-20077, "计数器参数错误", 14},
    {-20078, "计数器测量时间超限", 18},
    {-20080, "设置内部空间太大", 16},
    {-20081, "还没有运行", 10},
    {-20082, "没有初始化", 10},
    {-20006, "没有对应的错误信息", 18},
};

std::string toGbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // EXPECT_ rather than ASSERT_, since a function that returns a value cannot use the fatal
    // form.
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // A character takes at least one byte in UTF-8 and at most two in GBK, so twice the input size
    // always suffices.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &in, &inLeft, &outp, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // iconv lowers outLeft by what it wrote; without this trim the zero padding would count in
    // every size and comparison.
    out.resize(out.size() - outLeft);
    return out;
}

// The default length is far above the longest table text (27 bytes), so nothing is cut. The
// returned string ends at the first zero byte, which no GBK character contains.
std::string text(int code, unsigned length = 128) {
    std::vector<char> buf(length + 8, '\x7f');
    EXPECT_EQ(DQ4410_GetErrorString(code, buf.data(), length), 0);
    return std::string(buf.data());
}

TEST(ErrorString, EveryRecordHandsOutItsGbkBytesAndLength) {
    // Pins the row count, so a row dropped from the table cannot go unnoticed.
    ASSERT_EQ(std::size(kTable), 83u);
    for (const Expected& e : kTable) {
        const std::string gbk = toGbk(e.utf8);
        // Checks the table against itself, before the library's answer is compared.
        EXPECT_EQ(gbk.size(), e.gbkLength) << e.code;
        EXPECT_EQ(text(e.code), gbk) << e.code;
    }
}

TEST(ErrorString, UnknownCodesFallBackToNoMatchingText) {
    const std::string fallback = toGbk("没有对应的错误信息");
    // Neighbours of real codes (80002, 1, -1, -20083), the gap at -20079, and -20006, whose own
    // record holds the fallback text.
    for (int code : {80002, -20079, -20006, 1, -1, -20083, -19999, 2147483647}) {
        EXPECT_EQ(text(code), fallback) << code;
    }
    // This positive code stands between -20022 and -20023 in the table, so a lookup relying on
    // sorted codes would miss it.
    EXPECT_EQ(text(80001), toGbk("温度超限"));
}

struct CutCase {
    int code;
    unsigned length;
    std::vector<unsigned char> bytes;  // what the buffer holds, terminator included
};

// The rows expect min(text size, length - 1) bytes and then a zero, even if that splits a two-byte
// character. Length 1 leaves just the terminator; length 15 holds the 14 bytes of code 0 whole.
TEST(ErrorString, CutsByBytesAtTheBufferLength) {
    const std::string ai = toGbk("AI 在别的应用程序中没有释放");
    const std::string timeout = toGbk("超时");
    const std::string ok = toGbk("正确，没有错误");
    const CutCase cases[] = {
        // "AI " and the first byte of 在, then the terminator at index 4.
        {-20035, 5, {'A', 'I', ' ', static_cast<unsigned char>(ai[3]), 0}},
        // Four bytes fit exactly; the terminator overwrites index 3.
        {-20019,
         4,
         {static_cast<unsigned char>(timeout[0]), static_cast<unsigned char>(timeout[1]),
          static_cast<unsigned char>(timeout[2]), 0}},
        {-20019,
         5,
         {static_cast<unsigned char>(timeout[0]), static_cast<unsigned char>(timeout[1]),
          static_cast<unsigned char>(timeout[2]), static_cast<unsigned char>(timeout[3]), 0}},
        {0, 1, {0}},
        {0, 15, std::vector<unsigned char>(ok.begin(), ok.end())},
    };
    for (const CutCase& c : cases) {
        // The nonzero fill exposes a missing terminator, and the four extra bytes show a write
        // past the length.
        std::vector<unsigned char> buf(c.length + 4, 0xEE);
        ASSERT_EQ(DQ4410_GetErrorString(c.code, reinterpret_cast<char*>(buf.data()), c.length), 0);
        std::vector<unsigned char> expect = c.bytes;
        // Only the last row leaves its terminator out: 14 bytes against length 15, so the zero is
        // added here.
        if (expect.size() < c.length) expect.push_back(0);
        ASSERT_LE(expect.size(), c.length);
        for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(buf[i], expect[i]) << c.code << " @" << i;
        // Nothing past the given length is touched.
        for (size_t i = c.length; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << c.code << " @" << i;
    }
}

TEST(ErrorString, LengthZeroWritesNothing) {
    // Has no terminator, hence the comparison by memcmp over exactly four bytes.
    char buf[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(DQ4410_GetErrorString(0, buf, 0), 0);
    EXPECT_EQ(std::memcmp(buf, "xyzw", 4), 0);
    // A null buffer also returns 0, even with a nonzero length.
    EXPECT_EQ(DQ4410_GetErrorString(0, nullptr, 16), 0);
}

}  // namespace
