// SPDX-License-Identifier: GPL-3.0-or-later
// Reads Lighthouse's JSON reports and prints one row of category scores per report and
// the audits that failed (score below 1, not informative or manual).
// Usage: node report.mjs REPORT.json...
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const categories = ['performance', 'accessibility', 'best-practices', 'seo'];
const failed = [];
console.log(`${'report'.padEnd(28)} ${categories.map((c) => c.padStart(15)).join('')}`);
for (const file of process.argv.slice(2)) {
  const r = JSON.parse(readFileSync(file, 'utf8'));
  const name = basename(file, '.json');
  const scores = categories.map((c) => {
    const s = r.categories[c]?.score;
    return (s == null ? '-' : String(Math.round(s * 100))).padStart(15);
  });
  console.log(`${name.padEnd(28)} ${scores.join('')}`);
  for (const c of categories) {
    for (const ref of r.categories[c]?.auditRefs ?? []) {
      const a = r.audits[ref.id];
      if (ref.weight > 0 && a.score !== null && a.score < 1 && !['informative', 'manual', 'notApplicable'].includes(a.scoreDisplayMode))
        failed.push(`${name}: ${c}: ${a.id} (${a.score}) ${a.title}${a.displayValue ? ': ' + a.displayValue : ''}`);
    }
  }
}
console.log(failed.length ? `\nFailed audits:\n${failed.join('\n')}` : '\nFailed audits: none');
