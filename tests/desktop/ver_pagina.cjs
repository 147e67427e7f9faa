// Opens local pages in headless Chromium, each in a given colour scheme, and prints as JSON what
// a person sees: the visible text, the colours of the page and of the state badge, the links.
// Usage: node ver_pagina.cjs <runtime dir> <file>:<light|dark> ...
const path = require('path');
const [runtime, ...pedidos] = process.argv.slice(2);
const { chromium } = require(path.join(runtime, 'node_modules', 'playwright-core'));

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ZELTO_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
  const saida = [];
  for (const p of pedidos) {
    const i = p.lastIndexOf(':');
    const arquivo = p.slice(0, i);
    const esquema = p.slice(i + 1);
    const pagina = await browser.newPage({ colorScheme: esquema, viewport: { width: 900, height: 700 } });
    const bloqueados = [];
    pagina.on('dialog', (d) => { bloqueados.push(d.message()); d.dismiss(); });
    await pagina.goto('file://' + arquivo);
    const r = await pagina.evaluate(() => {
      const cor = (sel) => {
        const e = document.querySelector(sel);
        return e ? getComputedStyle(e).color : null;
      };
      return {
        titulo: document.title,
        lang: document.documentElement.lang,
        texto: document.body.innerText,
        fundo: getComputedStyle(document.body).backgroundColor,
        selo: cor('#selo'),
        links: [...document.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        ativos: document.querySelectorAll('script, img, iframe, object, embed').length,
        largura: document.querySelector('main').getBoundingClientRect().width,
      };
    });
    r.dialogos = bloqueados;
    saida.push(r);
    await pagina.close();
  }
  await browser.close();
  console.log(JSON.stringify(saida));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
