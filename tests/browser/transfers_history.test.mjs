// The transfers page with a long history (100,000 records, made in memory
// by the test build tests/qor_with_history): one compact pager, a refresh
// that moves rows only when something changed, an empty file that reads
// sensibly, and a "Clear transfers" that asks once however it is clicked.
// Screenshots in both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQor, launchBrowser, makeConfig, widths, until } from './lib/harness.mjs';
import { follow, shoot } from './lib/shots.mjs';

const RECORDS = 100000;

// The test configuration with room for the whole history.
const config = (language) => (port) =>
  JSON.stringify({ ...JSON.parse(makeConfig(port, { mailbox: true, language })), transfer_records: RECORDS });

function startWithHistory(language) {
  return startQor({ config: config(language), program: 'tests/qor_with_history',
                    env: { QOR_TEST_HISTORY_RECORDS: String(RECORDS) } });
}

test('a long history: one compact pager, an idle refresh moves less than 1 KB', { timeout: 300000 }, async (t) => {
  const qor = await startWithHistory('en-US');
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const page = await browser.newPage({ viewport: widths.desktop });

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const refreshes = new Map();
  // What each refresh of the rows received, headers included: the bytes
  // so far when its headers arrive, the whole once it has loaded (a bare
  // 304 may report only the first).
  cdp.on('Network.responseReceived', ({ requestId, response }) => {
    if (response.url.includes('part=rows')) {
      refreshes.set(requestId, { status: response.status, bytes: response.encodedDataLength });
    }
  });
  cdp.on('Network.loadingFinished', ({ requestId, encodedDataLength }) => {
    const r = refreshes.get(requestId);
    if (r) r.bytes = Math.max(r.bytes, encodedDataLength);
  });

  await page.goto(qor.url + '/transfers');
  assert.equal(await page.title(), 'Transfers · qor');
  assert.equal(await page.locator('nav.pages').count(), 1);
  const pager = page.locator('nav.pages .pager > *');
  // Each arrow shows a sign and has a name.
  assert.deepEqual(await pager.allTextContents(),
                   ['«First page', '‹Previous page', '1', '2', '3', '4', '5', '›Next page', '»Last page']);
  assert.equal(await page.locator('nav.pages').getByRole('link', { name: 'Last page' }).getAttribute('href'),
               '/transfers?page=200');
  assert.match(await page.locator('nav.pages .hint').innerText(), /^1 to 500 of 100000 transfers/);
  assert.equal(await page.locator('#transfer-rows tr').count(), 500);
  assert.equal(await page.locator('table.transfers thead th').nth(3).innerText(), 'Status');
  await shoot(page, 'transfers-history');

  // Idle: every refresh is a bare "not modified".
  await until(() => refreshes.size >= 2, () => 'the page did not refresh');
  for (const r of refreshes.values()) {
    assert.equal(r.status, 304);
    assert.ok(r.bytes > 0);
    assert.ok(r.bytes < 1024, `an idle refresh moved ${r.bytes} bytes`);
  }

  // A page in the middle: the numbers around it.
  await follow(page.getByRole('link', { name: 'Page 4' }));
  assert.deepEqual(await pager.allTextContents(),
                   ['«First page', '‹Previous page', '2', '3', '4', '5', '6', '›Next page', '»Last page']);
  assert.equal(await page.locator('nav.pages [aria-current="page"]').innerText(), '4');
  // An empty file shows neither a share done nor a rate.
  const empty = page.locator('#transfer-rows tr', { hasText: 'remittance-advice-98007-' });
  assert.equal(await empty.locator('td.status').innerText(), 'Sent');
  await page.setViewportSize(widths.phone);
  await shoot(page, 'transfers-history-page-4');

  // A double click on "Clear transfers" asks once; dismissed, nothing goes.
  await page.goto(qor.url + '/transfers');
  const asked = [];
  page.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
  await page.getByRole('button', { name: 'Clear transfers' }).dblclick();
  await until(async () => asked.length >= 1, () => 'no question was asked');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(asked, ['Clear the transfer history?']);
  assert.equal(page.url(), qor.url + '/transfers');
  await page.reload();
  assert.match(await page.locator('nav.pages .hint').innerText(), /of 100000 transfers/);
});

test('a long history in Portuguese', { timeout: 300000 }, async (t) => {
  const qor = await startWithHistory('pt-BR');
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/transfers?page=200');
  assert.deepEqual(await page.locator('nav.pages .pager > *').allTextContents(),
                   ['«Primeira página', '‹Página anterior', '196', '197', '198', '199', '200', '›Próxima página',
                    '»Última página']);
  assert.equal(await page.locator('table.transfers thead th').nth(3).innerText(), 'Situação');
  await shoot(page, 'transfers-history-pt');
});
