// Helpers of the page tests.
//
//   import { follow } from './lib/shots.mjs';
//   await follow(page.getByRole('button', { name: 'Save' }));

// Clicks what locator names (a button that sends a form, a link) and waits
// for the page that answers, so that what is read next is that page.
export async function follow(locator) {
  await Promise.all([locator.page().waitForEvent('load'), locator.click()]);
}
