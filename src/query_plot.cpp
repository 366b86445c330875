// kaltro-query's survey of the stored primes in one pass, and what it makes of it: the JSON
// figures of `stats --json` and the SVG picture of `plot`.
#include "query_plot.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "general.h"
#include "platform_files.h"
#include "text.h"

namespace survey {

namespace {

// The answer of stats --json, a line each; an absent value is kJsonNull.
const char *const kJson[] = {
    "{",
    "  \"primes\": %s,",
    "  \"pages\": %D,",
    "  \"page_size\": %D,",
    "  \"largest_prime\": %s,",
    "  \"bytes\": %s,",
    "  \"first_prime\": %s,",
    "  \"largest_gap\": %s",
    "}",
};
const char *const kJsonGap = "{\"size\": %D, \"from\": %D, \"to\": %D}";
const char *const kJsonNull = "null";

// What plot can find wrong, after "kaltro-query: ".
const char *const kPlotNotSvg = "plot: \"%s\" does not end in .svg";
const char *const kPlotTooFew = "plot: the store holds %s prime(s), too few to draw";
const char *const kCannotWriteFile = "cannot write \"%s\": %s";

// Gaps below this are counted in a table; larger ones, which only a store with primes
// missing has, in a map, so that no gap makes the table large.
constexpr int32_t kGapTable = 1024;

// 1453168141 as "1,453,168,141", and -5 with a minus sign, as a label shows them.
std::string grouped(int64_t value)
{
    const std::string digits = decimal(value < 0 ? -value : value);
    std::string text = value < 0 ? "−" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

// A coordinate with one decimal, whatever the locale.
std::string coord(double value)
{
    const int64_t tenths = static_cast<int64_t>(std::llround(value * 10));
    const int64_t whole = (tenths < 0 ? -tenths : tenths) / 10;
    const int64_t tenth = (tenths < 0 ? -tenths : tenths) % 10;
    std::string text = tenths < 0 ? "-" : "";
    text += decimal(whole) + '.' + decimal(tenth);
    return text;
}

// The step of about target ticks over span: 1, 2 or 5 times a power of ten, at least least.
double tickStep(double span, int target, double least)
{
    const double rough = span / target;
    if (!(rough > least))
        return least;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    const double unit = rough / power;
    const double step = (unit < 1.5 ? 1 : unit < 3.5 ? 2 : unit < 7.5 ? 5 : 10) * power;
    return std::max(step, least);
}

// The unit of the tick labels of an axis whose ticks are step apart: the largest power of a
// thousand that divides the step, so each label is a whole number of few digits.
struct Unit {
    double size;
    const char *name; // after the title of the axis
};
Unit unitFor(double step)
{
    static const Unit units[] = {{1e9, " (billions)"}, {1e6, " (millions)"}, {1e3, " (thousands)"}};
    for (const Unit &unit : units)
        if (step >= unit.size)
            return unit;
    return {1, ""};
}

// 10 to the power, as a label: 1, 10, then 10 with the power in superscript digits.
std::string powerOfTen(int32_t power)
{
    static const std::string digits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
    std::string text = decimal(power == 0 ? 1 : 10);
    if (power >= 2)
        for (const char c : decimal(power))
            text += digits[c - '0'];
    return text;
}

// A rectangle of the picture that maps values to its pixels: x linearly, y linearly or by
// its logarithm.
struct Frame {
    double left, top, right, bottom;
    double x0, x1, y0, y1;
    bool logY = false;

    double px(double x) const { return left + (x - x0) / (x1 - x0) * (right - left); }
    double py(double y) const
    {
        const double v = logY ? std::log10(y) : y;
        return bottom - (v - y0) / (y1 - y0) * (bottom - top);
    }
};

// The parts of the SVG document, each written by one function.
class Svg {
public:
    std::string text;

    void open(double width, double height)
    {
        text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        text += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coord(width) + "\" height=\"" +
                coord(height) + "\" viewBox=\"0 0 " + coord(width) + " " + coord(height) +
                "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" font-size=\"12\">\n";
        text += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    }
    void close() { text += "</svg>\n"; }

    void label(double x, double y, const std::string &words, const char *anchor = "start", int size = 12,
               const char *extra = "")
    {
        text += "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" text-anchor=\"" + anchor + "\" font-size=\"" +
                decimal(size) + "\"" + extra + ">" + words + "</text>\n";
    }
    void line(double x1, double y1, double x2, double y2, const char *stroke, double width = 1)
    {
        text += "<line x1=\"" + coord(x1) + "\" y1=\"" + coord(y1) + "\" x2=\"" + coord(x2) + "\" y2=\"" +
                coord(y2) + "\" stroke=\"" + stroke + "\" stroke-width=\"" + coord(width) + "\"/>\n";
    }
    // A curve through points; attributes adds its stroke and any data.
    void polyline(const std::vector<std::pair<double, double>> &points, const std::string &attributes)
    {
        text += "<polyline fill=\"none\" stroke-linejoin=\"round\" " + attributes + " points=\"";
        for (size_t i = 0; i < points.size(); ++i)
            text += (i ? " " : "") + coord(points[i].first) + "," + coord(points[i].second);
        text += "\"/>\n";
    }
};

// The axes of a frame: its box, the grid, the ticks of x every xStep from x0 and of y every
// yStep (or every power of ten on a logarithmic axis), their labels, and the titles of the
// two axes, each with the unit of its labels.
void axes(Svg &svg, const Frame &f, double xStep, double yStep, const std::string &xTitle, const std::string &yTitle)
{
    const Unit xUnit = unitFor(xStep), yUnit = f.logY ? Unit{1, ""} : unitFor(yStep);
    for (double x = std::ceil(f.x0 / xStep) * xStep; x <= f.x1 + xStep * 1e-9; x += xStep) {
        const double at = f.px(x);
        svg.line(at, f.top, at, f.bottom, "#e4e4e4");
        svg.line(at, f.bottom, at, f.bottom + 5, "#333333");
        svg.label(at, f.bottom + 19, grouped(std::llround(x / xUnit.size)), "middle", 12);
    }
    const auto yTick = [&](double at, const std::string &text) {
        svg.line(f.left, at, f.right, at, "#e4e4e4");
        svg.line(f.left - 5, at, f.left, at, "#333333");
        svg.label(f.left - 8, at + 4, text, "end", 12);
    };
    if (f.logY) {
        for (int32_t power = static_cast<int32_t>(std::ceil(f.y0)); power <= f.y1; ++power)
            yTick(f.py(std::pow(10.0, power)), powerOfTen(power));
    } else {
        for (double y = std::ceil(f.y0 / yStep) * yStep; y <= f.y1 + yStep * 1e-9; y += yStep)
            yTick(f.py(y), grouped(std::llround(y / yUnit.size)));
    }
    svg.text += "<rect x=\"" + coord(f.left) + "\" y=\"" + coord(f.top) + "\" width=\"" + coord(f.right - f.left) +
                "\" height=\"" + coord(f.bottom - f.top) + "\" fill=\"none\" stroke=\"#333333\"/>\n";
    svg.label((f.left + f.right) / 2, f.bottom + 38, xTitle + xUnit.name, "middle", 13);
    svg.text += "<text transform=\"translate(" + coord(f.left - 58) + "," + coord((f.top + f.bottom) / 2) +
                ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">" + yTitle + yUnit.name + "</text>\n";
}

// The colours and strokes of the three curves, and what the legend calls them.
struct Curve {
    const char *stroke;
    const char *dashes;
    double width;
    const char *name;
};
const Curve kStoreCurve = {"#1f5fbf", "", 3.0, "π(x), counted in the store"};
const Curve kLiCurve = {"#d9480f", "7 5", 1.8, "li(x)"};
const Curve kXlnxCurve = {"#2b8a3e", "2 4", 2.0, "x / ln x"};

std::string strokeOf(const Curve &curve)
{
    std::string attributes = std::string("stroke=\"") + curve.stroke + "\" stroke-width=\"" + coord(curve.width) + "\"";
    if (*curve.dashes)
        attributes += std::string(" stroke-dasharray=\"") + curve.dashes + "\"";
    return attributes;
}

// The top panel: pi(x) of the samples against x/ln x and li(x) at the same values of x.
void piPanel(Svg &svg, const Survey &survey, int32_t maxPrime)
{
    const std::vector<Sample> &samples = survey.samples();
    double top = static_cast<double>(survey.count());
    for (const Sample &s : samples)
        top = std::max({top, logIntegral(s.x), s.x / std::log(static_cast<double>(s.x))});
    top *= 1.06;
    const Frame f{90, 62, 770, 292, 0, static_cast<double>(maxPrime), 0, top};
    svg.label(f.left, 50, "The number of primes up to x, π(x), against li(x) and x / ln x", "start", 14,
              " font-weight=\"bold\"");
    axes(svg, f, tickStep(maxPrime, 7, 1), tickStep(top, 5, 1), "x", "primes up to x");

    std::vector<std::pair<double, double>> store, li, xlnx;
    std::string xs, pis;
    for (const Sample &s : samples) {
        store.emplace_back(f.px(s.x), f.py(static_cast<double>(s.pi)));
        li.emplace_back(f.px(s.x), f.py(logIntegral(s.x)));
        xlnx.emplace_back(f.px(s.x), f.py(s.x / std::log(static_cast<double>(s.x))));
        xs += (xs.empty() ? "" : " ") + decimal(s.x);
        pis += (pis.empty() ? "" : " ") + decimal(s.pi);
    }
    // The store's curve goes under the others: li(x) follows it so closely that only its
    // dashes drawn over it can be told apart.
    svg.polyline(store, "id=\"pi\" " + strokeOf(kStoreCurve) + " data-x=\"" + xs + "\" data-pi=\"" + pis + "\"");
    svg.polyline(xlnx, "id=\"x-over-ln-x\" " + strokeOf(kXlnxCurve));
    svg.polyline(li, "id=\"li\" " + strokeOf(kLiCurve));

    double y = f.top + 20;
    svg.text += "<rect x=\"" + coord(f.left + 10) + "\" y=\"" + coord(f.top + 8) +
                "\" width=\"232\" height=\"66\" fill=\"#ffffff\" fill-opacity=\"0.9\" stroke=\"#bbbbbb\"/>\n";
    for (const Curve *curve : {&kStoreCurve, &kLiCurve, &kXlnxCurve}) {
        svg.polyline({{f.left + 20, y - 4}, {f.left + 56, y - 4}}, strokeOf(*curve));
        svg.label(f.left + 64, y, curve->name, "start", 12);
        y += 19;
    }
    // How far apart the curves end, which the eye cannot tell for li(x).
    const double pi = static_cast<double>(survey.count());
    const double x = maxPrime;
    svg.label(f.right - 12, f.bottom - 52, "at x = " + grouped(maxPrime) + ":", "end", 12);
    svg.label(f.right - 12, f.bottom - 34, "li(x) − π(x) = " + grouped(std::llround(logIntegral(x) - pi)), "end", 12);
    svg.label(f.right - 12, f.bottom - 16, "π(x) − x / ln x = " + grouped(std::llround(pi - x / std::log(x))), "end",
              12);
}

// The bottom panel: how many gaps of each size, on a logarithmic scale.
void gapPanel(Svg &svg, const Survey &survey)
{
    const std::vector<std::pair<int32_t, int64_t>> gaps = survey.gapCounts();
    int64_t most = 1;
    for (const auto &gap : gaps)
        most = std::max(most, gap.second);
    const double widest = survey.largestGap() + 2;
    Frame f{90, 372, 770, 532, 0, widest, std::log10(0.5), std::log10(static_cast<double>(most)) + 0.25};
    f.logY = true;
    svg.label(f.left, 360, "The gaps between consecutive primes", "start", 14, " font-weight=\"bold\"");
    axes(svg, f, tickStep(widest, 10, 1), 1, "size of the gap", "gaps of that size");
    // Every gap but the first, 2 to 3, is even: a bar is as wide as most of the two units it
    // stands for, the first one as wide as a unit allows beside it.
    const double unit = f.px(1) - f.px(0);
    for (const auto &gap : gaps) {
        const double top = f.py(static_cast<double>(gap.second));
        const double width = std::max(1.0, unit * (gap.first == 1 ? 0.5 : 1.4));
        svg.text += "<rect x=\"" + coord(f.px(gap.first) - width / 2) + "\" y=\"" + coord(top) + "\" width=\"" +
                    coord(width) + "\" height=\"" + coord(f.bottom - top) + "\" fill=\"#4a72b8\" data-gap=\"" +
                    decimal(gap.first) + "\" data-count=\"" + decimal(gap.second) + "\"><title>gap " +
                    decimal(gap.first) + ": " + grouped(gap.second) + "</title></rect>\n";
    }
    const int32_t from = survey.largestGapFrom();
    svg.label(f.right - 10, f.top + 20,
              "largest: " + grouped(survey.largestGap()) + ", from " + grouped(from) + " to " +
                  grouped(static_cast<int64_t>(from) + survey.largestGap()),
              "end", 12);
}

} // namespace

Survey::Survey(int32_t maxPrime, int32_t samples)
{
    gaps_.assign(kGapTable, 0);
    if (maxPrime < 2)
        return;
    for (int32_t k = 0; k <= samples; ++k) {
        const int32_t x = static_cast<int32_t>(2 + (static_cast<int64_t>(maxPrime) - 2) * k / std::max(samples, 1));
        if (samples_.empty() || samples_.back().x != x)
            samples_.push_back({x, 0});
    }
}

void Survey::take(const int32_t *primes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const int32_t p = primes[i];
        while (nextSample_ < samples_.size() && samples_[nextSample_].x < p)
            samples_[nextSample_++].pi = count_;
        if (count_ == 0) {
            first_ = p;
        } else {
            const int32_t gap = p - last_; // above 0: the walk gives each prime above the one before
            if (gap > 0 && gap < kGapTable)
                ++gaps_[static_cast<size_t>(gap)];
            else
                ++wideGaps_[gap];
            if (gap > largestGap_) {
                largestGap_ = gap;
                gapFrom_ = last_;
            }
        }
        last_ = p;
        ++count_;
    }
}

void Survey::finish()
{
    while (nextSample_ < samples_.size())
        samples_[nextSample_++].pi = count_;
}

std::vector<std::pair<int32_t, int64_t>> Survey::gapCounts() const
{
    std::vector<std::pair<int32_t, int64_t>> counts;
    for (size_t gap = 0; gap < gaps_.size(); ++gap)
        if (gaps_[gap] > 0)
            counts.emplace_back(static_cast<int32_t>(gap), gaps_[gap]);
    counts.insert(counts.end(), wideGaps_.begin(), wideGaps_.end());
    return counts;
}

double logIntegral(double x)
{
    // li(x) = Ei(ln x) = gamma + ln t + the sum of t^n / (n n!) for n >= 1, t = ln x: every
    // term is positive, so the sum loses nothing to cancellation.
    const double gamma = 0.57721566490153286061;
    const double t = std::log(x);
    double term = 1, sum = 0;
    for (int n = 1; n < 200; ++n) {
        term *= t / n;
        const double add = term / n;
        sum += add;
        if (add < sum * 1e-17)
            break;
    }
    return gamma + std::log(t) + sum;
}

std::string statsJson(const StoreFigures &figures, const Survey &survey)
{
    const bool any = figures.primes > 0;
    const int32_t gap = survey.largestGap();
    const int32_t from = survey.largestGapFrom();
    const std::string primes = decimal(figures.primes), bytes = decimal(figures.bytes);
    const std::string largest = any ? decimal(figures.maxPrime) : kJsonNull;
    const std::string first = any ? decimal(survey.first()) : kJsonNull;
    const std::string largestGap = gap > 0 ? format(kJsonGap, {gap, from, from + gap}) : kJsonNull;
    std::string text;
    const auto line = [&text](const char *fmt, std::initializer_list<Arg> args) { text += format(fmt, args) + "\n"; };
    line(kJson[0], {});
    line(kJson[1], {primes});
    line(kJson[2], {figures.pages});
    line(kJson[3], {figures.pageSize});
    line(kJson[4], {largest});
    line(kJson[5], {bytes});
    line(kJson[6], {first});
    line(kJson[7], {largestGap});
    line(kJson[8], {});
    return text;
}

std::string plotSvg(const StoreFigures &figures, const Survey &survey)
{
    Svg svg;
    svg.open(800, 600);
    svg.text += "<title>The primes of a kaltro store</title>\n";
    svg.label(400, 24,
              grouped(survey.count()) + " primes from " + grouped(survey.first()) + " to " + grouped(survey.last()) +
                  ", in " + grouped(figures.pages) + (figures.pages == 1 ? " page" : " pages") + " of " +
                  grouped(figures.pageSize),
              "middle", 16, " font-weight=\"bold\"");
    piPanel(svg, survey, figures.maxPrime);
    gapPanel(svg, survey);
    svg.close();
    return svg.text;
}

std::string writePlot(const std::string &file, const StoreFigures &figures, const PrimeWalk &walk)
{
    const std::string suffix = ".svg";
    std::string end = file.size() >= suffix.size() ? file.substr(file.size() - suffix.size()) : "";
    std::transform(end.begin(), end.end(), end.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (end != suffix) // the name of a page file or of the control file is never written over
        return format(kPlotNotSvg, {file});
    if (figures.primes < 2)
        return format(kPlotTooFew, {decimal(figures.primes)});
    Survey survey(figures.maxPrime, kPlotSamples);
    walk([&](const int32_t *primes, size_t count) { survey.take(primes, count); });
    survey.finish();
    const std::string svg = plotSvg(figures, survey);
    bool atTemp = false;
    if (int err = writeFileAtomic(file, oneSlice(svg), atTemp))
        return format(kCannotWriteFile, {atTemp ? file + kTempSuffix : file, errorText(err)});
    return std::string();
}

} // namespace survey
