// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_style.h"

#include "server/site/site.h"

namespace server::site {

// The game's black and red; every text colour here keeps at least 4.5:1 against its background
// (#ff3b3b on black 5.7:1, #f2f2f2 on black 18:1, black on #ff3b3b 5.7:1).
const std::string_view styleSheet = R"css(:root{color-scheme:dark}
*{box-sizing:border-box}
html{font-size:100%;-webkit-text-size-adjust:100%}
body{margin:0;background:#000;color:#f2f2f2;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;line-height:1.45}
a{color:#ff3b3b}
a:hover,a:focus{color:#fff}
:focus-visible{outline:3px solid #fff;outline-offset:2px}
.hidden{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
header,main,footer{max-width:72rem;margin:0 auto;padding:0 1rem}
header{border-bottom:3px solid #ff3b3b;padding-top:.5rem;padding-bottom:.5rem;display:flex;flex-wrap:wrap;gap:.4rem 1.5rem;align-items:center;justify-content:space-between}
.brand{color:#ff3b3b;font-weight:800;font-size:clamp(1rem,4vw,1.15rem);text-decoration:none;letter-spacing:.02em;display:inline-block;padding:.2rem 0}
header .play{font-weight:700;display:inline-block;padding:.2rem 0}
h1{color:#ff3b3b;font-size:clamp(1.25rem,4vw,2.25rem);line-height:1.2;margin:.6rem 0 .4rem}
h2{color:#ff3b3b;font-size:1.15rem;margin:0 0 .25rem}
form.search{display:flex;gap:.4rem;align-items:center;flex:1 1 14rem;max-width:24rem}
form.search input{background:#111;color:#f2f2f2;border:2px solid #ff3b3b;border-radius:.25rem;padding:.3rem .5rem;font:inherit;min-width:0;flex:1;min-height:2.25rem}
form.search button{background:#ff3b3b;color:#000;border:0;border-radius:.25rem;padding:.3rem .8rem;font:inherit;font-weight:700;cursor:pointer;min-height:2.25rem}
nav.choices{display:flex;flex-wrap:wrap;gap:.4rem 1rem;align-items:center;margin:.25rem 0 .75rem}
nav.choices ul{list-style:none;display:flex;flex-wrap:wrap;gap:.35rem;margin:0;padding:0}
nav.choices a,.pager a{display:inline-block;min-height:2rem;padding:.2rem .7rem;border:2px solid #ff3b3b;border-radius:1rem;text-decoration:none}
nav.choices a[aria-current]{background:#ff3b3b;color:#000;font-weight:700}
details.more summary{cursor:pointer;display:inline-block;min-height:2rem;padding:.2rem .4rem;color:#ff3b3b}
details.more[open]{flex-basis:100%}
details.more>div{display:flex;flex-wrap:wrap;gap:.5rem 1.25rem;margin-top:.4rem}
.boards{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,30rem),1fr));gap:1rem}
section.card{border:1px solid #5a0000;border-radius:.5rem;padding:.75rem;background:#0b0b0b;min-width:0;margin-bottom:1rem}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
caption{text-align:left;color:#f2f2f2;padding:0 0 .35rem;font-size:.9rem}
th,td{padding:.3rem .45rem;border-bottom:1px solid #3a0000;text-align:left;vertical-align:top}
thead th{color:#ff3b3b;border-bottom:2px solid #ff3b3b;white-space:nowrap}
td.num,th.num{text-align:right;white-space:nowrap}
tbody th{font-weight:700;color:#ff3b3b}
td.name{overflow-wrap:normal;word-break:keep-all;hyphens:none}
a.show-me{display:block;min-height:1.5rem;font-size:.85em;white-space:normal;text-align:right}
td.name a{display:inline-block;min-height:1.5rem;min-width:1.5rem;padding:.05rem 0}
.narrow{display:none;font-size:.85em}
td.name .narrow{color:#c8c8c8}
time .ago{display:block;color:#c8c8c8;font-size:.85em}
tr.best td,tr.best th{background:#ff3b3b;color:#000}
tr.best a,tr.best .ago{color:#000}
tr.mine td,tr.mine th{background:#161616;border-top:2px solid #fff;border-bottom:2px solid #fff}
.tag{display:inline-block;font-size:.75em;font-weight:700;border:1px solid currentColor;border-radius:.5rem;padding:0 .3rem;margin-left:.3rem;white-space:nowrap}
.empty{color:#f2f2f2;font-style:italic}
.pager{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center;margin:.6rem 0 0;padding:0;list-style:none}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,26rem),1fr));gap:1rem;margin-top:.5rem}
figure{margin:0}
figcaption{font-weight:700;margin-bottom:.25rem}
svg.chart{width:100%;height:auto;display:block;background:#000;border:1px solid #3a0000}
svg.chart .axis{stroke:#8c8c8c;stroke-width:1}
svg.chart .line{fill:none;stroke:#ff3b3b;stroke-width:2}
svg.chart .dot{fill:#ff3b3b}
svg.chart .dot.best{fill:#fff;stroke:#ff3b3b;stroke-width:2}
svg.chart .bar{fill:#a30000}
svg.chart .bar.best{fill:#f2f2f2}
svg.chart .mark{stroke:#f2f2f2;stroke-width:2;stroke-dasharray:4 3}
svg.chart text{fill:#f2f2f2;font-size:15px;font-family:inherit}
footer{border-top:1px solid #3a0000;margin-top:1.5rem;padding-top:.75rem;padding-bottom:1.5rem;font-size:.9rem}
@media (min-width:48rem){svg.chart text{font-size:12px}}
@media (max-width:36rem){th,td{padding:.25rem .25rem;font-size:.9rem}thead th,thead th.num{white-space:normal}section.card{padding:.4rem}.wide{display:none}.narrow{display:block}.tag{display:table;margin:.1rem 0 0 auto}header,main,footer{padding-left:.5rem;padding-right:.5rem}}
@media (max-width:22rem){th,td{font-size:.85rem;padding:.2rem .2rem}}
)css";

std::string styleHref()
{
    static const std::string href = [] {
        const std::string tag = entityTag(styleSheet);
        return "/style." + tag.substr(1, 12) + ".css";
    }();
    return href;
}

}  // namespace server::site
