// Uses the mirror viewer in headless Chromium with scripts turned off, as a person would: opens
// the printed address, searches with the form, opens a record, downloads a file; takes the
// results page at 1280 px in the light and the dark colour scheme. Prints what it saw as JSON.
// Usage: node visor_chromium.cjs <runtime dir> <printed address> <folder for the screenshots>
const path = require('path');
const fs = require('fs');
const [runtime, endereco, telas] = process.argv.slice(2);
const { chromium } = require(path.join(runtime, 'node_modules', 'playwright-core'));

const vista = async (pagina) => ({
  url: pagina.url(),
  titulo: await pagina.title(),
  texto: await pagina.locator('main').innerText(),
});

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ZELTO_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
  const saida = { fundo: {}, largura: {}, scripts: 0 };
  for (const [esquema, nome] of [['light', 'claro'], ['dark', 'escuro']]) {
    const contexto = await browser.newContext({
      javaScriptEnabled: false,
      colorScheme: esquema,
      viewport: { width: 1280, height: 800 },
      acceptDownloads: true,
    });
    const pagina = await contexto.newPage();
    await pagina.goto(endereco);
    if (nome === 'claro') saida.inicio = await vista(pagina);

    await pagina.fill('input[name=q]', 'ação despejo');
    await Promise.all([pagina.waitForNavigation(), pagina.press('input[name=q]', 'Enter')]);
    await pagina.screenshot({ path: path.join(telas, `busca-${nome}.png`) });
    saida.fundo[nome] = await pagina.locator('body').evaluate((b) => getComputedStyle(b).backgroundColor);
    saida.largura[nome] = await pagina.locator('html').evaluate((h) => h.scrollWidth);
    saida.scripts += await pagina.locator('script').count();
    if (nome !== 'claro') {
      await contexto.close();
      continue;
    }
    saida.busca = await vista(pagina);
    saida.busca.marcas = [...new Set(await pagina.locator('mark').allTextContents())];

    await Promise.all([pagina.waitForNavigation(), pagina.click('ol.achados a >> nth=0')]);
    await pagina.screenshot({ path: path.join(telas, `registro-${nome}.png`), fullPage: true });
    const linhas = {};
    for (const tr of await pagina.locator('table.registro > tbody > tr').all()) {
      linhas[await tr.locator('th').first().innerText()] = await tr.locator('td').first().innerText();
    }
    saida.registro = { ...(await vista(pagina)), linhas };
    saida.scripts += await pagina.locator('script').count();

    // The files' query, listed without a search, then a file's record and its download.
    await pagina.selectOption('select[name=c]', 'arquivos');
    await Promise.all([pagina.waitForNavigation(), pagina.press('input[name=q]', 'Enter')]);
    await Promise.all([pagina.waitForNavigation(), pagina.click('text=arquivos · a2')]);
    const [download] = await Promise.all([pagina.waitForEvent('download'), pagina.click('text=Baixar')]);
    const destino = path.join(telas, download.suggestedFilename());
    await download.saveAs(destino);
    saida.download = { nome: download.suggestedFilename(), tamanho: fs.statSync(destino).size };
    await contexto.close();
  }
  await browser.close();
  console.log(JSON.stringify(saida));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
