// dq4410 ao / dio read / dio write: one analog output value, the digital
// inputs, the digital outputs.
#include <cmath>
#include <cstdio>
#include <memory>

#include "args.h"
#include "card.h"
#include "cmd_ao.h"
#include "commands.h"
#include "messages.h"
#include "wire/card_model.h"

namespace dq4410cli {

namespace {

// Turns the ao, dio read and dio write command lines into one card operation each. AddIoCommands
// registers options whose values live in shared pointers; the callbacks only store an action that
// holds those pointers, so the card is touched when the action runs, after AddIoCommands has
// returned. The single-value and digital paths parse their text before they construct Card, so a
// bad voltage, range or mask is reported without opening a card. Paced output leaves RunAo early
// and is handled by RunPacedAo.
struct AoOptions {
    unsigned device = 0;
    unsigned channel = 0;
    double volts = 0;
    std::string range = "-10:10";
    // Kept apart from volts because 0 is a voltage a user may ask for, so the value alone cannot
    // tell whether VOLTS was given.
    bool hasVolts = false;
    PacedAoOptions paced;
};

int RunAo(const AoOptions& o) {
    if (o.paced.given()) {
        if (o.hasVolts) throw UsageError(_("ao: VOLTS, or --wave / --file, not both"));
        return RunPacedAo(o.device, o.channel, o.range, o.paced);
    }
    if (!o.hasVolts) throw UsageError(_("ao: VOLTS, or --wave / --file with --rate"));
    // Reached only when paced.given() is false, so a stray pacing option is refused here rather
    // than silently ignored.
    if (!o.paced.rate.empty() || o.paced.repeat || o.paced.seconds)
        throw UsageError(_("ao: --rate, --repeat and --time go with --wave or --file"));
    double min = 0, max = 0;
    ParseVoltRange(o.range, &min, &max);
    // Both ends are allowed: with -10:10, 10 passes and 10.5 throws. The negated form also refuses
    // NaN, for which every comparison is false.
    if (!(o.volts >= min && o.volts <= max))
        throw UsageError(Format(_("volts: %f is outside the range %s"), o.volts, o.range.c_str()));
    Card card(o.device);
    Check(DQ4410_AO_InitChan(card.handle(), o.channel, min, max));
    Check(DQ4410_AO_Write(card.handle(), o.channel, 1, 1, &o.volts, 0, 5.0));
    return kExitOk;
}

// The digital lines as one 16-bit mask, bit i = line i.
constexpr unsigned kInputs = dq4410::wire::kCard.digitalInputs,
                   kOutputs = dq4410::wire::kCard.digitalOutputs;
static_assert(kInputs <= 16 && kOutputs <= 16, "the masks are 16 bits");

int RunDioRead(unsigned device) {
    Card card(device);
    unsigned char lines[kInputs] = {};
    Check(DQ4410_DIO_Read(card.handle(), 0, lines, kInputs));
    unsigned mask = 0;
    for (unsigned i = 0; i < kInputs; ++i)
        if (lines[i]) mask |= 1u << i;
    std::printf("0x%04X\n", mask);
    return kExitOk;
}

int RunDioWrite(unsigned device, const std::string& maskText) {
    const unsigned mask = ParseMask(maskText);
    unsigned char lines[kOutputs];
    for (unsigned i = 0; i < kOutputs; ++i) lines[i] = (mask >> i) & 1u;
    Card card(device);
    Check(DQ4410_DIO_Write(card.handle(), 1, lines, kOutputs));
    return kExitOk;
}

}  // namespace

void AddIoCommands(CLI::App& app, Action& action) {
    auto ao = std::make_shared<AoOptions>();
    CLI::App* aoCmd = app.add_subcommand(
        "ao", _("Put a voltage on an analog output channel (it stays there), or play a wave or a file of "
                "volts at a set rate"));
    aoCmd->add_option("CH", ao->channel, _("Output channel 0..3"))
        ->required()
        ->check(WholeNumberIn(0, dq4410::wire::kCard.aoChannels - 1));
    aoCmd->add_option("VOLTS", ao->volts, _("The voltage"))->check(FiniteNumber());
    AddPacedAoOptions(aoCmd, ao->paced);
    aoCmd->add_option("--range", ao->range, _("MIN:MAX volts the channel is set up for"))
        ->capture_default_str();
    aoCmd->add_option("-d,--device", ao->device, _("Card index"))
        ->check(WholeNumber())
        ->capture_default_str();
    aoCmd->callback([ao, aoCmd, &action] {
        ao->hasVolts = aoCmd->count("VOLTS") > 0;
        action = [ao] { return RunAo(*ao); };
    });

    CLI::App* dio = app.add_subcommand("dio", _("Digital inputs and outputs"));
    dio->require_subcommand(1);
    // One index serves both read and write, since exactly one of the two subcommands can be given.
    auto device = std::make_shared<unsigned>(0);
    CLI::App* rd = dio->add_subcommand("read", _("Print the 16 digital inputs as a mask (bit i = line i)"));
    rd->add_option("-d,--device", *device, _("Card index"))->check(WholeNumber())->capture_default_str();
    rd->callback([device, &action] { action = [device] { return RunDioRead(*device); }; });

    auto mask = std::make_shared<std::string>();
    CLI::App* wr = dio->add_subcommand("write",
                                       _("Set the 16 digital outputs from a mask (bit i = line i)"));
    wr->add_option("MASK", *mask, _("0x00FF, 255 or 0b11111111"))->required();
    wr->add_option("-d,--device", *device, _("Card index"))->check(WholeNumber())->capture_default_str();
    wr->callback([device, mask, &action] {
        action = [device, mask] { return RunDioWrite(*device, *mask); };
    });
}

}  // namespace dq4410cli
