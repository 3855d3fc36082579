-- Template "Food/Cafe": one page with a heading, a paragraph, a photo and a button.
-- The demo loads it into tests/fixtures/schema.sql to make the template's project.db.
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES
  ('cafe-home', NULL, 1, 0, 1,
   '{"alias":{"en":"home"},"description":{"en":"A small coffee house"},"keywords":{"en":""},"name":{"en":"Cafe Home"},"title":{"en":"Morning Cup Cafe"}}');

INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('cafe-header', 'cafe-home', NULL, NULL, 0, 'LayoutElement', 'header', 0,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Header","width":"100%"}'),
  ('cafe-body', 'cafe-home', NULL, NULL, 0, 'LayoutElement', 'body', 1,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Body","width":"100%"}'),
  ('cafe-footer', 'cafe-home', NULL, NULL, 0, 'LayoutElement', 'footer', 2,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Footer","width":"100%"}'),
  ('cafe-heading', 'cafe-home', 'cafe-body', NULL, 0, 'TextArea', NULL, 1,
   '{"content":{"text":"<h2 class=\"wb-stl-heading2\">Coffee roasted next door</h2>"},"height":"auto","name":"Heading","width":"100%"}'),
  ('cafe-intro', 'cafe-home', 'cafe-body', NULL, 0, 'TextArea', NULL, 2,
   '{"content":{"text":"<p class=\"wb-stl-normal\">Espresso, filter coffee and cakes from our own kitchen, every day from eight.</p>"},"height":"auto","name":"Introduction","width":"100%"}'),
  ('cafe-photo', 'cafe-home', 'cafe-body', NULL, 0, 'Picture', NULL, 3,
   '{"content":{"src":"gallery/cup.png"},"height":"auto","name":"Photo","width":"100%"}'),
  ('cafe-book', 'cafe-home', 'cafe-body', NULL, 0, 'Button', NULL, 4,
   '{"content":{"text":"Book a table"},"height":"auto","name":"Button","width":"100%"}');

INSERT INTO `options` (`key`, `value`) VALUES
  ('__Site__', '{"content":{"anchors":[],"languages":[{"code":"en","isDefault":true}],"lastDefLang":"en","siteName":"Morning Cup Cafe"}}'),
  ('tags', '{"industry":["food"],"style":["minimal"]}'),
  ('template', 'Food/Cafe');
