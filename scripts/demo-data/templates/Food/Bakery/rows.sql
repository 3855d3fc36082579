-- Template "Food/Bakery": a home page and a visit page with their placeholder texts and pictures.
-- The demo loads it into tests/fixtures/schema.sql to make the template's project.db.
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES
  ('bakery-home', NULL, 1, 0, 1,
   '{"alias":{"en":"home"},"description":{"en":"A neighbourhood bakery"},"keywords":{"en":""},"name":{"en":"Bakery Home"},"title":{"en":"The Corner Bakery"}}'),
  ('bakery-visit', NULL, 0, 0, 2,
   '{"alias":{"en":"visit"},"description":{"en":"Opening hours and directions"},"keywords":{"en":""},"name":{"en":"Visit Us"},"title":{"en":"Visit The Corner Bakery"}}');

INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('bakery-home-header', 'bakery-home', NULL, NULL, 0, 'LayoutElement', 'header', 0,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Header","width":"100%"}'),
  ('bakery-home-body', 'bakery-home', NULL, NULL, 0, 'LayoutElement', 'body', 1,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Body","width":"100%"}'),
  ('bakery-home-footer', 'bakery-home', NULL, NULL, 0, 'LayoutElement', 'footer', 2,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Footer","width":"100%"}'),
  ('bakery-menu', 'bakery-home', 'bakery-home-header', NULL, 0, 'Menu', NULL, 1,
   '{"content":{"tree":[{"id":"bakery-home","name":"Bakery Home","children":[]},{"id":"bakery-visit","name":"Visit Us","children":[]}]},"height":"auto","name":"Menu","width":"100%"}'),
  ('bakery-heading', 'bakery-home', 'bakery-home-body', NULL, 0, 'TextArea', NULL, 1,
   '{"content":{"text":"<h2 class=\"wb-stl-heading2\">Fresh bread every morning</h2>"},"height":"auto","name":"Heading","width":"100%"}'),
  ('bakery-intro', 'bakery-home', 'bakery-home-body', NULL, 0, 'TextArea', NULL, 2,
   '{"content":{"text":"<p class=\"wb-stl-normal\">Sourdough, rye and seeded loaves baked in a stone oven before sunrise.</p>"},"height":"auto","name":"Introduction","width":"100%"}'),
  ('bakery-photo', 'bakery-home', 'bakery-home-body', NULL, 0, 'Picture', NULL, 3,
   '{"content":{"src":"gallery/loaves.png"},"height":"auto","name":"Photo","width":"100%"}'),
  ('bakery-gallery', 'bakery-home', 'bakery-home-body', NULL, 0, 'Gallery', NULL, 4,
   '{"content":{"images":[{"file":"gallery/counter-1.png"},{"file":"gallery/counter-2.png"},{"file":"gallery/counter-3.png"}]},"height":"auto","name":"Gallery","width":"100%"}'),
  ('bakery-order', 'bakery-home', 'bakery-home-body', NULL, 0, 'Button', NULL, 5,
   '{"content":{"text":"Order a loaf"},"height":"auto","name":"Button","width":"100%"}'),
  ('bakery-copyright', 'bakery-home', 'bakery-home-footer', NULL, 0, 'TextArea', NULL, 1,
   '{"content":{"text":"<p class=\"wb-stl-normal\">The Corner Bakery, Market Street</p>"},"height":"auto","name":"Footer text","width":"100%"}'),
  ('bakery-visit-header', 'bakery-visit', NULL, NULL, 0, 'LayoutElement', 'header', 0,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Header","width":"100%"}'),
  ('bakery-visit-body', 'bakery-visit', NULL, NULL, 0, 'LayoutElement', 'body', 1,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Body","width":"100%"}'),
  ('bakery-visit-footer', 'bakery-visit', NULL, NULL, 0, 'LayoutElement', 'footer', 2,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Footer","width":"100%"}'),
  ('bakery-hours', 'bakery-visit', 'bakery-visit-body', NULL, 0, 'TextArea', NULL, 1,
   '{"content":{"text":"<p class=\"wb-stl-normal\">Open Tuesday to Sunday, 7 until 14.</p>"},"height":"auto","name":"Opening hours","width":"100%"}'),
  ('bakery-contact', 'bakery-visit', 'bakery-visit-body', NULL, 0, 'Form', NULL, 2,
   '{"content":{"button":"Send","fields":[{"name":"Your name","type":"text"},{"name":"Your e-mail","type":"email"},{"name":"Your message","type":"textarea"}]},"height":"auto","name":"Contact form","width":"100%"}');

INSERT INTO `options` (`key`, `value`) VALUES
  ('__Site__', '{"content":{"anchors":[],"languages":[{"code":"en","isDefault":true}],"lastDefLang":"en","siteName":"The Corner Bakery"}}'),
  ('isPrivate', '"false"'),
  ('tags', '{"industry":["food"],"style":["warm","classic"]}'),
  ('template', 'Food/Bakery');
