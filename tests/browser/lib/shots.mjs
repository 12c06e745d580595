// Screenshots of a page as it stands, at phone and desktop width, with the
// check that nothing on it is wider than the screen: the document and the
// wrapper of every table fit their boxes.
//
//   import { shoot, follow } from './lib/shots.mjs';
//   await follow(page.getByRole('button', { name: 'Save' }));
//   await shoot(page, 'mailbox-config-saved');
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, widths } from './harness.mjs';

// What is wider than its box on the page as it stands.
export function tooWide(page) {
  return page.evaluate(() => {
    const wide = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) wide.push(`document ${doc.scrollWidth} > ${doc.clientWidth}`);
    document.querySelectorAll('.table-wrap').forEach((w, i) => {
      if (w.scrollWidth > w.clientWidth) wide.push(`table ${i + 1}: ${w.scrollWidth} > ${w.clientWidth}`);
    });
    return wide;
  });
}

// Checks the page at both widths and saves <build>/screenshots/<name>-phone.png
// and -desktop.png; the page is left at desktop width.
export async function shoot(page, name) {
  const folder = path.join(buildDir, 'screenshots');
  fs.mkdirSync(folder, { recursive: true });
  for (const [label, viewport] of Object.entries(widths)) {
    await page.setViewportSize(viewport);
    assert.deepEqual(await tooWide(page), [], `${name} at ${label} width`);
    await page.screenshot({ path: path.join(folder, `${name}-${label}.png`), fullPage: true });
  }
  await page.setViewportSize(widths.desktop);
}

// Clicks what locator names (a button that sends a form, a link) and waits
// for the page that answers, so that what is read next is that page.
export async function follow(locator) {
  await Promise.all([locator.page().waitForEvent('load'), locator.click()]);
}
