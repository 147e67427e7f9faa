// Loads the operator page in headless Chromium at a laptop's window size, checks that the table
// fits, presses the first "ping" button and prints as JSON what the page then shows.
// Usage: node operador_chromium.cjs <runtime dir> <page address>
const path = require('path');
const [runtime, endereco] = process.argv.slice(2);
const { chromium } = require(path.join(runtime, 'node_modules', 'playwright-core'));

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ZELTO_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
  const pagina = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  await pagina.goto(endereco);
  const antes = await pagina.evaluate(() => {
    const quadro = document.querySelector('.quadro');
    return {
      texto: document.body.innerText,
      cabe: quadro.scrollWidth <= quadro.clientWidth && document.documentElement.scrollWidth <= window.innerWidth,
      botoes: [...document.querySelectorAll('button')].map((b) => b.textContent),
    };
  });
  await pagina.click('button[data-acao="ping"]');
  await pagina.waitForFunction(() => document.getElementById('resultado').textContent !== '',
                               null, { timeout: 30000 });
  antes.resultado = await pagina.evaluate(() => document.getElementById('resultado').textContent);
  await browser.close();
  console.log(JSON.stringify(antes));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
